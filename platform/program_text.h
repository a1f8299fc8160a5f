// What every program says about itself: its name as installed or built, its one-line
// --version and its --help text under that name.
#pragma once

#include <string>

// The last part of argv[0]; `fallback` when it is empty.
std::string program_name(const char* argv0, const char* fallback);

// "NAME (tarvelin) VERSION".
std::string version_line(const std::string& name);

// `text` was written for the program `built` ("usage: built ..."); the same with `name`
// in the usage line, its continuation lines shifted to stay aligned.
std::string help_for(const std::string& text, const std::string& built, const std::string& name);
