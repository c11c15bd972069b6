#include "agent/agent_main.h"

int main(int argc, char** argv) {
    return cv_agent::agentMain(argc, argv);
}
