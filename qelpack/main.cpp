/*
 * Sets up the platform, resets the process state, then runs qelpack's command line.
 */
#include "qel.h"

int main(int argc, char** argv)
{
    plat_start();
    qel_init();
    return qelpack_main(argc, argv);
}
