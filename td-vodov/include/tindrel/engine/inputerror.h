#pragma once

#include <exception>
#include <string>

namespace QD {

// What went wrong with a piece of outside input (a control-channel line, an orchestrator or
// authentication-server message), fit for a log line: the JSON library's syntax errors quote the
// text they stopped at, so they are told by their id and byte offset alone; any other error keeps
// its own text, cut to a short excerpt.
std::string inputErrorText(const std::exception& error);

}  // namespace QD
