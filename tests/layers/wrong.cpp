// A server header from client code: the build must refuse it.
#include "client/query.h"
#include "server/ports.h"

int main() {
    return 0;
}
