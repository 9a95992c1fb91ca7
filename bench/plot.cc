/*
 * Turns table rows into one SVG string: a first pass over the rows finds the range of values and
 * the longest label, which fix the axis and the picture's size, and a second pass draws each row.
 * Every horizontal position of a value goes through the lambda `x`, which maps a ratio to pixels
 * on the logarithmic axis. Elements are appended back to front, since SVG paints later ones over
 * earlier ones. The helpers only build text and hold no state.
 */
#include "bench/plot.h"

#include <stdio.h>

#include <algorithm>
#include <cmath>

namespace bench {
namespace {

const double kRowHeight = 22;
const double kTop = 56;         // title and axis labels
const double kBottom = 56;      // legend
const double kAxisWidth = 440;  // at least; or 150 px a decade, when wider
const double kTextWidth = 320;  // the figures right of the axis
const double kCharWidth = 7.0;  // of the 12 px sans-serif text, at most

const char* Colour(Verdict verdict) {
  switch (verdict) {
    case Verdict::kMet:
      return "#1a8f3c";
    case Verdict::kNotMet:
      return "#d62828";
    case Verdict::kUndecided:
      return "#e08e0b";
    case Verdict::kNoTarget:
      break;
  }
  return "#8a8a8a";
}

// Works a character at a time, so the '&' of an entity it has just written is not escaped again.
// The apostrophe passes through, which element text allows.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Keeps small ratios readable: 150 gives "150", 3.5 gives "3.50" and 0.02 gives "0.020".
std::string Number(double value) {
  char text[32];
  snprintf(text, sizeof text, value >= 100 ? "%.0f" : value >= 0.1 ? "%.2f" : "%.3f", value);
  return text;
}

// Cuts off after 255 characters, so callers append labels and other text of unknown length outside
// it. Arguments beyond those the format uses are ignored.
std::string Printf(const char* format, double a, double b = 0, double c = 0, double d = 0) {
  char text[256];
  snprintf(text, sizeof text, format, a, b, c, d);
  return text;
}

// The result is markup already and must not go through Escape. The signs are numeric references
// because plain XML predefines no names for them.
const char* GoalText(Goal goal) {
  switch (goal) {
    case Goal::kAtLeast:
      return "&#8805; ";
    case Goal::kAtMost:
      return "&#8804; ";
    case Goal::kBelow:
      return "&lt; ";
    case Goal::kNone:
      break;
  }
  return "";
}

}  // namespace

std::string RatioPlotSvg(const std::vector<PlotRow>& rows, const std::string& title) {
  // The axis spans every interval and target, and parity, in whole 1-2-5 steps.
  double lowest = 1;
  double highest = 1;
  size_t longest = 0;
  for (const PlotRow& row : rows) {
    longest = std::max(longest, row.label.size());
    // Zero, negative and non-finite values have no place on a logarithmic axis and must not
    // stretch it. A row without a goal contributes 1, which is in the range anyway.
    for (double value : {row.summary.interval.low, row.summary.interval.high,
                         row.goal == Goal::kNone ? 1.0 : row.bound}) {
      if (std::isfinite(value) && value > 0) {
        lowest = std::min(lowest, value);
        highest = std::max(highest, value);
      }
    }
  }
  std::vector<double> ticks;
  // Starting a decade early leaves a tick at or below `lowest` even if the logarithm or the power
  // rounds the wrong way.
  for (int decade = static_cast<int>(std::floor(std::log10(lowest))) - 1;
       decade <= static_cast<int>(std::ceil(std::log10(highest))); ++decade) {
    for (double step : {1.0, 2.0, 5.0}) ticks.push_back(step * std::pow(10.0, decade));
  }
  double axisLow = ticks.front();
  double axisHigh = ticks.back();
  // Ticks ascend, so the last one that passes is the closest from below; the reverse loop finds
  // the closest from above. Values from 0.015 to 3.9 give an axis from 0.01 to 5.
  for (double tick : ticks) {
    if (tick <= lowest) axisLow = tick;
  }
  for (auto tick = ticks.rbegin(); tick != ticks.rend(); ++tick) {
    if (*tick >= highest) axisHigh = *tick;
  }
  // With no rows, both ends are 1; without this the scale would divide by log(1) = 0.
  if (axisHigh <= axisLow) axisHigh = axisLow * 2;

  const double decades = std::log10(axisHigh / axisLow);
  const double axisWidth = std::max(kAxisWidth, 150 * decades);
  // Leaves 8 px on either side of the label, which ends at labelWidth - 8. Bytes are counted, so a
  // label with multi-byte characters gets more room than it needs.
  const double labelWidth = 16 + kCharWidth * static_cast<double>(longest);
  const double left = labelWidth;
  const double width = std::max(labelWidth + axisWidth + kTextWidth, 1120.0);
  const double height = kTop + kRowHeight * static_cast<double>(rows.size()) + kBottom;
  auto x = [&](double value) {
    // Clamping keeps the logarithm defined for values the range skipped: a bound of 0 lands on the
    // left edge. NaN passes through, so callers check the median first.
    value = std::min(std::max(value, axisLow), axisHigh);
    return left + axisWidth * (std::log(value / axisLow) / std::log(axisHigh / axisLow));
  };
  const double axisTop = kTop - 6;
  const double axisBottom = kTop + kRowHeight * static_cast<double>(rows.size());

  std::string svg;
  svg += Printf(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
      "viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" font-size=\"12\">\n",
      width, height, width, height);
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg +=
      "<text x=\"8\" y=\"18\" font-size=\"14\" font-weight=\"bold\">" + Escape(title) + "</text>\n";
  // Stripes, so that a row's label, bar and figures read as one line.
  for (size_t i = 0; i < rows.size(); i += 2) {
    svg += Printf("<rect x=\"0\" y=\"%.1f\" width=\"%.0f\" height=\"%.0f\" fill=\"#f3f3f3\"/>\n",
                  kTop + kRowHeight * static_cast<double>(i), width, kRowHeight);
  }
  for (double tick : ticks) {
    if (tick < axisLow || tick > axisHigh) continue;
    // Exact comparison works here, because the tick for parity is computed as 1.0 * 10^0.
    const bool parity = tick == 1.0;
    svg += Printf("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke-width=\"1\" ",
                  x(tick), axisTop, x(tick), axisBottom) +
           "stroke=\"" + (parity ? "#555555" : "#d0d0d0") + "\"/>\n";
    // Over many decades only the powers of ten are labelled, or they overlap.
    const double mantissa = tick / std::pow(10.0, std::floor(std::log10(tick) + 1e-9));
    // The grid line is already drawn, so only the label is dropped. The 1e-9 above keeps a power
    // of ten whose logarithm rounds just below a whole number from getting mantissa 10.
    if (decades > 3 && std::fabs(mantissa - 1) > 1e-6) continue;
    svg += Printf("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" fill=\"#444\">", x(tick),
                  axisTop - 6) +
           Number(tick) + "&#215;</text>\n";
  }
  svg += Printf("<text x=\"%.1f\" y=\"%.1f\" fill=\"#444\">", left + axisWidth + 36, axisTop - 6) +
         "median [95% interval], target, verdict</text>\n";

  for (size_t i = 0; i < rows.size(); ++i) {
    const PlotRow& row = rows[i];
    // The middle of the row: 67 for the first one. Text baselines sit 4 px lower, so that the
    // letters look centred on it.
    const double y = kTop + kRowHeight * (static_cast<double>(i) + 0.5);
    const Summary& s = row.summary;
    const std::string colour = Colour(s.verdict);
    svg += Printf("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">", labelWidth - 8, y + 4) +
           Escape(row.label) + "</text>\n";
    std::string figures;
    // A median of zero or less also counts as missing, as it has no logarithm. Such a row still
    // gets its target bar and verdict below.
    if (std::isfinite(s.median) && s.median > 0) {
      svg += Printf(
                 "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke-width=\"5\" "
                 "stroke-linecap=\"round\" stroke-opacity=\"0.55\" ",
                 x(s.interval.low), y, x(s.interval.high), y) +
             "stroke=\"" + colour + "\"/>\n";
      svg += Printf("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4.5\" stroke=\"#222\" ", x(s.median), y) +
             "fill=\"" + colour + "\"/>\n";
      figures = Number(s.median) + "&#215; [" + Number(s.interval.low) + ".." +
                Number(s.interval.high) + "]";
    } else {
      figures = "MISSING";
    }
    if (row.goal != Goal::kNone) {
      svg += Printf(
          "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#000\" "
          "stroke-width=\"2.5\"/>\n",
          x(row.bound), y - 8, x(row.bound), y + 8);
      // A pennant on the bar points to the side that meets the target.
      const double side = row.goal == Goal::kAtLeast ? 1 : -1;
      // The triangle's tip is 7 px to the side and its base runs from y - 8 to y - 1 on the bar.
      svg += Printf("<path d=\"M %.1f %.1f l %.1f 3.5 l %.1f 3.5 z\" fill=\"#000\"/>\n",
                    x(row.bound), y - 8, 7 * side, -7 * side);
      // For example "3.50× [3.20..3.90]  ≥ 3.00×  met" once rendered. The string holds entities,
      // so it is appended unescaped.
      figures += std::string("  ") + GoalText(row.goal) + Number(row.bound) + "&#215;  " +
                 VerdictName(s.verdict);
    }
    svg += Printf("<text x=\"%.1f\" y=\"%.1f\" ", left + axisWidth + 36, y + 4) + "fill=\"" +
           colour + "\">" + figures + "</text>\n";
  }

  // The legend.
  const double legendY = axisBottom + 24;
  double legendX = 8;
  for (Verdict verdict :
       {Verdict::kMet, Verdict::kNotMet, Verdict::kUndecided, Verdict::kNoTarget}) {
    // VerdictName gives "-" for no target, which would say nothing in a legend.
    const std::string name = verdict == Verdict::kNoTarget ? "no target" : VerdictName(verdict);
    svg += Printf("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"5\" stroke=\"#222\" ", legendX + 5,
                  legendY - 4) +
           "fill=\"" + Colour(verdict) + "\"/>\n";
    svg += Printf("<text x=\"%.1f\" y=\"%.1f\">", legendX + 14, legendY) + name + "</text>\n";
    // 14 px to the text, its estimated width and a 10 px gap: "met" advances by 24 + 21 = 45.
    legendX += 24 + kCharWidth * static_cast<double>(name.size());
  }
  // This baseline is 44 px below the rows, within the 56 of kBottom; another line at the same
  // spacing would need a larger kBottom.
  svg += Printf("<text x=\"8\" y=\"%.1f\" fill=\"#444\">", legendY + 20) +
         "dot: median of the per-round ratios (ours / peer); band: its 95% bootstrap interval; "
         "black bar: the target, its pennant towards the side that meets it; logarithmic "
         "axis</text>\n";
  svg += "</svg>\n";
  return svg;
}

}  // namespace bench
