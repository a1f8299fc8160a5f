// Headers of the client's own folder and of the layers it links.
#include "attach/attachment.h"
#include "client/query.h"
#include "pc/std_output.h"
#include "proto/frame.h"

int main() {
    return 0;
}
