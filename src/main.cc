#include "corvane.h"

int main(int argc, char *argv[])
{
    /* Every initialisation, also after a HUP, parses the saved vector again. */
    corvane_argc = argc;
    corvane_argv = argv;
    return CorvaneMain(corvane_argc, corvane_argv);
}
