// The interrupt line argument of lanhalt.
#include "halt/lanhalt.h"

uint16_t parse_irq_line(const char* text) {
    if (text[0] == '\0') return 0;
    if (text[1] == '\0') return static_cast<uint16_t>(text[0] - '0');
    return static_cast<uint16_t>(10 * (text[0] - '0') + (text[1] - '0'));
}
