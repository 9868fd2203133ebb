#include "sndsquash.h"

int main(int argc, char** argv)
{
    pcm_platform_init();
    pcm_init();
    return sndsquash_main(argc, argv);
}
