// lanctl: prints, queries, cancels and watches a print server from Linux.
#include "client/cli.h"

int main(int argc, char** argv) {
    return lanctl_main(argc, argv);
}
