// The process state, and the entry header's byte order for the writer and the tools.
#include "qel.h"

qel_state qel;

uint32_t qel_get32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void qel_put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

void qel_init()
{
    plat_output_discard(&qel.writer.out);
    qel = qel_state{};
}
