// The table's ratio rows as a picture: one line per row, the median as a dot
// on its 95% interval, the target as a bar, coloured by the verdict, on a
// logarithmic axis (ratios run from hundredths to hundreds). Plain SVG, so
// any browser shows it.
#ifndef DIDIROVU_BENCH_PLOT_H_
#define DIDIROVU_BENCH_PLOT_H_

#include <string>
#include <vector>

#include "bench/verdict.h"

namespace bench {

struct PlotRow {
  std::string label;  // the scenario and the peer
  Summary summary;    // of the per-round ratios
  Goal goal = Goal::kNone;
  double bound = 0;
};

// The SVG document for `rows`, titled `title`. Rows without a finite median
// are listed as missing.
std::string RatioPlotSvg(const std::vector<PlotRow>& rows, const std::string& title);

}  // namespace bench

#endif  // DIDIROVU_BENCH_PLOT_H_
