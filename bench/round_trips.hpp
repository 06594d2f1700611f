// The page side of the round-trip benchmarks, the same in every program
// measured so that their rates compare: 200 warm-up calls, then the calls
// one after another (kind "single"), with a 64 KiB string argument
// ("large"), or 1,000 in flight at once ("flight"), then `report` with the
// line "rate <calls per second>".
#pragma once

#include <string>
#include <string_view>

namespace bench {

// `calls` is script that defines `call(x)`, answering with a promise, and
// `report(line)`.
inline std::string round_trip_script(std::string_view calls, int rounds, std::string_view kind) {
  return "(async () => { " + std::string(calls) + " const n = " + std::to_string(rounds) +
         "; const kind = '" + std::string(kind) +
         "'; const big = 'x'.repeat(65536);"
         " const one = (i) => call(kind === 'large' ? big : i);"
         " for (let i = 0; i < 200; i++) await one(i);"
         " const t0 = performance.now(); let done = 0;"
         " if (kind === 'flight') { while (done < n) { const batch = [];"
         " for (let k = 0; k < 1000; k++) batch.push(one(done + k));"
         " await Promise.all(batch); done += 1000; } }"
         " else { for (; done < n; done++) await one(done); }"
         " const rate = done / (performance.now() - t0) * 1000;"
         " await report('rate ' + rate); })()";
}

}  // namespace bench
