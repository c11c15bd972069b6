#include "console/app/console_main.h"

#include <malloc.h>

int main(int argc, char** argv) {
    // The HTTP server's hundred threads would otherwise get up to eight malloc arenas per core, and
    // what a burst of large requests left free in an arena stays with the console. A few arenas,
    // and blocks of 256 KiB and more (request bodies, their copies) straight from the system and
    // back to it when freed, let the memory of such a burst go; the server trims the rest after
    // large requests.
    mallopt(M_ARENA_MAX, 4);
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    return cv_mivo::consoleMain(argc, argv);
}
