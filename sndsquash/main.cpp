#include "pcm_platform.h"
#include "pcmtool.h"

#include <cstdio>

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0); // a log or pipe sees each line as it happens
    pcm_platform_init();
    pcm_init();
    return sndsquash_main(argc, argv);
}
