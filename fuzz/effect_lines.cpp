// The effect journal's file, read at every broker start: whatever bytes it holds, the reader
// gives a done set or a clear error without a crash. Read in pieces of any size it gives what
// it gives read whole, and the set is what its lines say one by one; every key it holds reads
// back from the DONE line written for it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "input_file.hpp"
#include "qor/daemon/broker/effect.hpp"

using qor::daemon::EffectKeySet;
using qor::daemon::EffectLine;
using qor::daemon::EffectLineReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qor::fuzzing::MemFile file;
  const std::string_view text = qor::fuzzing::text_of(data, size);

  auto replayed = qor::daemon::EffectJournal::replay(file.write(text));

  // The same bytes in pieces whose sizes come from the bytes themselves.
  EffectLineReader pieces;
  bool ok = true;
  for (std::size_t at = 0; at < text.size() && ok;) {
    std::size_t step = 1 + static_cast<unsigned char>(text[at]) % 13;
    ok = pieces.feed(text.substr(at, step));
    at += step;
  }
  ok = ok && pieces.finish();
  // The open reads whole lines only: bytes after the last line feed are the cut line, which a
  // reader of the whole text still checks for UTF-8.
  if (!ok && replayed && pieces.stopped() == EffectLineReader::Stop::NotUtf8 &&
      text.find('\n', pieces.stop_offset()) == std::string_view::npos)
    return 0;
  if (ok != replayed.has_value()) std::abort();
  if (!replayed) {
    if (pieces.stopped() == EffectLineReader::Stop::None) std::abort();
    return 0;
  }
  if (pieces.done() != *replayed) std::abort();

  // Line by line: a journal that reads has no whole line past the bound. An unterminated last
  // line is a write that was cut short: never a key.
  EffectKeySet expected;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (nl == std::string_view::npos) break;  // the cut line, of any length
    if (line.size() > EffectLineReader::MAX_LINE_BYTES) std::abort();
    if (auto l = qor::daemon::parse_effect_line(line); l && l->form == EffectLine::Form::Done)
      expected.insert(l->key);
    start = nl + 1;
  }
  if (expected != *replayed) std::abort();

  for (const auto& key : replayed->keys()) {
    auto back = qor::daemon::parse_effect_line(qor::daemon::done_line(key));
    if (!back || back->key != key || back->form != EffectLine::Form::Done) std::abort();
  }
  return 0;
}
