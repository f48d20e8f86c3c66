// Turning a fetched page into text: markup removal then reference decoding
// and white-space collapsing, over pages of growing size (expected linear).
#include <benchmark/benchmark.h>

#include <string>

#include "engine/webfetch/text.h"

namespace {

// A documentation-like page: head with style and script, paragraphs with
// links, entities and non-ASCII text, tables, comments and inline SVG.
std::string MakePage(size_t size) {
  std::string page =
      "<!DOCTYPE html><html><head><title>Docs &amp; Guides</title>"
      "<style>body{font:14px sans-serif}p>a{color:#00f}</style>"
      "<script>window.dataLayer=[];function g(){dataLayer.push(arguments)}</script></head><body>\n";
  int n = 0;
  while (page.size() < size) {
    page += "<h2 id=\"s" + std::to_string(n) + "\">Section " + std::to_string(n) + "</h2>\n";
    page +=
        "<p>The <code>fetch</code> call returns a <a href=\"/api/fetch#options\">promise</a> &mdash; "
        "see &ldquo;Options&rdquo; for details &amp; caveats. Caf\xC3\xA9 na\xC3\xAFve &#8212; &#x2014; "
        "&nbsp;&nbsp;Indented\ttext\n   across lines.</p>\n"
        "<!-- editorial note: keep this section short -->\n"
        "<table><tr><td>key</td><td>value &lt;T&gt;</td></tr><tr><td>a</td><td>b</td></tr></table>\n"
        "<svg width=\"10\" height=\"10\"><path d=\"M0 0L10 10\"/></svg>"
        "<ul><li>One</li><li>Two</li><li>Three &copy; 2026</li></ul>\n";
    ++n;
  }
  page.resize(size);
  return page;
}

// Inputs that make each search work hardest: a script full of "</" that do
// not close it, and runs of "&" followed by long names that match nothing.
std::string MakeHostilePage(size_t size) {
  std::string page = "<script>";
  while (page.size() < size / 2) page += "</scrip</scrip";
  page += "</script>";
  while (page.size() < size) page += "&CounterClockwiseContourIntegrax ";
  page.resize(size);
  return page;
}

template <std::string (*Make)(size_t)>
void StripAndCollapse(benchmark::State& state) {
  std::string page = Make(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string text = brevon::webfetch::Collapse(brevon::webfetch::StripMarkup(page));
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}

BENCHMARK(StripAndCollapse<MakePage>)
    ->Name("BM_StripAndCollapse")
    ->RangeMultiplier(2)
    ->Range(64 << 10, 1 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);
BENCHMARK(StripAndCollapse<MakeHostilePage>)
    ->Name("BM_StripAndCollapseHostile")
    ->RangeMultiplier(2)
    ->Range(64 << 10, 1 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
