#pragma once
// What a command prints, and how its failures become the documents and exit
// statuses of the command line.
// Thread-safety: the command line is single-threaded.

#include <functional>
#include <ostream>
#include <string>

#include "text/json_text.h"

namespace vu::cli {

// One JSON document in the command-line form, a line break, then a flush,
// so that a reader sees each document as soon as it is complete.
void print_json(std::ostream& out, const text::Json& value);

// Runs `command` and maps what it throws:
//   an UplinkerError -> {"error": code, "message": message}, 2;
//   a local failure (LocalError and its kinds, operating-system errors, JSON
//   type errors) -> the fixed "local_error" document, 2;
//   an interrupt -> the "stopped" document, 130;
//   anything else -> one line on `err` naming its kind and place, 1.
int run_guarded(const std::function<int()>& command, std::ostream& out, std::ostream& err);

}  // namespace vu::cli
