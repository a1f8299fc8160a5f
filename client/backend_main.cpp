/*
 * Process entry for the CUPS backend; cups_backend_main supplies the exit status.
 */
#include "client/cups_backend.h"

int main(int argc, char** argv) {
    return cups_backend_main(argc, argv);
}
