#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "fuzz/targets.hpp"
#include "tools/treeconv.hpp"

namespace lnl::fuzz {

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t p = 0;
  for (std::size_t eol; (eol = text.find('\n', p)) != std::string::npos; p = eol + 1)
    lines.push_back(text.substr(p, eol - p));
  if (p < text.size()) lines.push_back(text.substr(p));
  return lines;
}

}  // namespace

void treeconv_target(std::string_view input) {
  const SplitInput split = split_input(input);
  if (!args_stay_local(split.args)) return;
  ScratchDir dir;
  for (std::size_t i = 0; i < split.sections.size(); ++i) dir.write(std::to_string(i), split.sections[i]);
  InputFile in(split.sections.empty() ? std::string_view() : split.sections[0]);
  OutputCapture out;
  // What the program prints and allocates follows what it was given: at
  // most two names lines and a label line per tip of the tree or name of
  // the header, each at most as long as a names table entry.
  const auto check_output_size = [&] {
    const std::size_t printed = out.text().size();
    if (printed > 64 * input.size() + 1024) finding("%zu bytes printed for an input of %zu bytes", printed, input.size());
  };
  try {
    run_treeconv(split.args, in.get(), out.get());
  } catch (const Error& e) {
    check_error(e);
    check_output_size();
    return;
  }
  check_output_size();
  if (split.args.size() < 3) finding("treeconv ran with %zu arguments", split.args.size());

  const std::string& out_path = split.args[split.args.size() - 2];
  if (out_path == kNullDevice) return;
  std::string written;
  if (!dir.read(out_path, written)) finding("output file missing after a run");
  std::vector<double> table;
  if (!parse_table(written, table)) finding("output file is not a table");
  if (table.empty()) return;  // fewer than 2 taxa: nothing converted
  const int ntaxa = static_cast<int>(table.size() / 4) + 1;
  check_table(ntaxa, table.data(), true, "treeconv");

  // Names read from a header may hold line feeds; names and labels taken
  // from a tree text cannot (read_tree drops them).
  if (std::strtol(split.args.back().c_str(), nullptr, 10) <= 0) return;
  const std::vector<std::string> lines = lines_of(out.text());
  const std::size_t expected = 2 * static_cast<std::size_t>(ntaxa) + static_cast<std::size_t>(ntaxa - 2);
  if (lines.size() != expected) finding("%zu lines printed for %i taxa", lines.size(), ntaxa);
  for (const std::string& line : lines)
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') finding("printed line %s", line.c_str());
}

}  // namespace lnl::fuzz
