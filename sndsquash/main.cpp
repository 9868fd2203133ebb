/*
 * Sets up the platform and conversion state, then runs sndsquash.
 */
#include "sndsquash.h"

int main(int argc, char** argv)
{
    plat_start();
    pcm_init();
    return sndsquash_main(argc, argv);
}
