#include "console/app/console_main.h"

int main(int argc, char** argv) {
    return cv_mivo::consoleMain(argc, argv);
}
