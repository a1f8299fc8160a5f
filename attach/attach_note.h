// Where an attachment tells of what happens on its own (a peer dropped, a switch gone):
// the driver's log; lanctl's standard error.
#pragma once

#include <functional>
#include <string>

using attach_note = std::function<void(const std::string&)>;
