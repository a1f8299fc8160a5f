// lanctl as a whole: the command line read, the attachment opened, the command run, the
// exit status returned (see LANCTL_HELP for both).
#pragma once

int lanctl_main(int argc, char** argv);
