// One command of the desktop application's core, as the window would send it,
// from the command line: the lab's drivers use it to connect and disconnect
// without a window. Prints the command's JSON value and exits 0, or prints
// its error text on stderr and exits 1.
// Usage: lab_app_command <command> [<arguments as a JSON object>]
#include <cstdio>
#include <future>
#include <string>

#include "common/json.h"
#include "lib/app_core.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <command> [<arguments as a JSON object>]\n", argv[0]);
    return 2;
  }
  corvane::Json args = corvane::Json::object();
  if (argc == 3) {
    auto parsed = corvane::parseJson(argv[2]);
    if (!parsed) {
      std::fprintf(stderr, "arguments %s: %s\n", argv[2], parsed.error().text.c_str());
      return 2;
    }
    args = std::move(*parsed);
  }
  std::promise<corvane::Result<corvane::Json>> settled;
  auto result = settled.get_future();
  {
    corvane::app::AppCore core;
    core.commands().dispatch(argv[1], args, [&settled](corvane::Result<corvane::Json> r) {
      settled.set_value(std::move(r));
    });
    result.wait();
  }
  auto r = result.get();
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().text.c_str());
    return 1;
  }
  std::printf("%s\n", r->dump().c_str());
  return 0;
}
