// vdx: print, check, count, compare and render .vdx scene files.
#include "render_tool.h"
#include "vdx_diff.h"
#include "vdx_print.h"

#include <iostream>
#include <string>
#include <vector>

// Picks one of three tools by the first argument: render and diff receive the arguments after
// their name, anything else goes to runTool with the whole list, and the tool's result becomes the
// exit status.
int main(int argc, char **argv) {
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "render")
    return kel::vdx::render::runRender({args.begin() + 1, args.end()}, std::cin, std::cout,
                                       std::cerr);
  if (!args.empty() && args[0] == "diff")
    return kel::vdx::runDiff({args.begin() + 1, args.end()}, std::cin, std::cout, std::cerr);
  return kel::vdx::runTool(args, std::cin, std::cout, std::cerr);
}
