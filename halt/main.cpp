// lanhalt: removes the resident packet driver.
#include "halt/lanhalt.h"

int main(int argc, char** argv) {
    return lanhalt_main(argc, argv);
}
