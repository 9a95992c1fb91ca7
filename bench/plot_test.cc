// The ratio picture: a document any SVG reader takes, whatever the labels
// hold, with each row's dot, band and target where their values put them.
#include "bench/plot.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace bench {
namespace {

struct Element {
  std::string name;
  std::string text;
  double Number(const char* attribute) const {
    auto found = attributes.find(attribute);
    return found == attributes.end() ? std::nan("") : atof(found->second.c_str());
  }
  std::string Attribute(const char* attribute) const {
    auto found = attributes.find(attribute);
    return found == attributes.end() ? "" : found->second;
  }
  std::map<std::string, std::string> attributes;
};

// The document's elements in order; fails the test when it is not XML.
std::vector<Element> Parse(const std::string& svg) {
  std::vector<Element> elements;
  xmlDocPtr doc = xmlReadMemory(svg.data(), static_cast<int>(svg.size()), "plot.svg", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  EXPECT_NE(nullptr, doc) << svg;
  if (doc == nullptr) return elements;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  EXPECT_STREQ("svg", reinterpret_cast<const char*>(root->name));
  for (xmlNodePtr node = root->children; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    Element element;
    element.name = reinterpret_cast<const char*>(node->name);
    for (xmlAttrPtr attribute = node->properties; attribute != nullptr;
         attribute = attribute->next) {
      xmlChar* value = xmlNodeGetContent(attribute->children);
      element.attributes[reinterpret_cast<const char*>(attribute->name)] =
          reinterpret_cast<const char*>(value);
      xmlFree(value);
    }
    xmlChar* text = xmlNodeGetContent(node);
    element.text = reinterpret_cast<const char*>(text);
    xmlFree(text);
    elements.push_back(element);
  }
  xmlFreeDoc(doc);
  return elements;
}

PlotRow MakeRow(const std::string& label, double median, double low, double high, Goal goal,
                double bound, Verdict verdict) {
  PlotRow row;
  row.label = label;
  row.summary.samples = 7;
  row.summary.median = median;
  row.summary.interval = {low, high};
  row.summary.verdict = verdict;
  row.goal = goal;
  row.bound = bound;
  return row;
}

TEST(PlotTest, RowsLandWhereTheirValuesAre) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const std::vector<PlotRow> rows = {
      MakeRow("S1 lane <64 B> vs mutex & \"deque\"", 3.5, 3.2, 3.9, Goal::kAtLeast, 3.0,
              Verdict::kMet),
      MakeRow("S4 send vs new", 1.4, 1.3, 1.5, Goal::kAtMost, 1.2, Verdict::kNotMet),
      MakeRow("S5 reply vs parser", 0.95, 0.8, 1.1, Goal::kAtMost, 1.0, Verdict::kUndecided),
      MakeRow("S6 table vs map", 0.02, 0.015, 0.03, Goal::kNone, 0, Verdict::kNoTarget),
      MakeRow("E1 lost row", kNaN, kNaN, kNaN, Goal::kAtMost, 3.0, Verdict::kUndecided),
  };
  const std::vector<Element> elements = Parse(RatioPlotSvg(rows, "title & <more>"));
  ASSERT_FALSE(elements.empty());

  // Labels come through whole, in order, escaped characters included.
  std::vector<const Element*> labels;
  for (const Element& element : elements) {
    if (element.name == "text" && element.Attribute("text-anchor") == "end") {
      labels.push_back(&element);
    }
  }
  ASSERT_EQ(rows.size(), labels.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].label, labels[i]->text);

  // One dot per row with a median (the legend's dots sit below the rows),
  // left to right as the medians.
  std::vector<double> dotX;
  double lastRowY = 0;
  for (const Element* label : labels) lastRowY = std::max(lastRowY, label->Number("y"));
  for (const Element& element : elements) {
    if (element.name == "circle" && element.Number("cy") < lastRowY) {
      dotX.push_back(element.Number("cx"));
    }
  }
  ASSERT_EQ(4u, dotX.size());
  EXPECT_GT(dotX[0], dotX[1]);  // 3.5 > 1.4
  EXPECT_GT(dotX[1], dotX[2]);  // 1.4 > 0.95
  EXPECT_GT(dotX[2], dotX[3]);  // 0.95 > 0.02

  // The target bars (black, upright), one per row with a goal: the met row's
  // dot right of its bar (at least), the not-met one right of its (at most).
  std::vector<double> barX;
  for (const Element& element : elements) {
    if (element.name == "line" && element.Attribute("stroke") == "#000") {
      EXPECT_EQ(element.Number("x1"), element.Number("x2"));
      barX.push_back(element.Number("x1"));
    }
  }
  ASSERT_EQ(4u, barX.size());
  EXPECT_GT(dotX[0], barX[0]);
  EXPECT_GT(dotX[1], barX[1]);
  EXPECT_LT(dotX[2], barX[2]);

  // The figures say the verdict, in the verdict's colour; the lost row says so.
  std::vector<const Element*> figures;
  for (const Element& element : elements) {
    if (element.name == "text" && element.text.find("\xc3\x97") != std::string::npos &&
        element.Attribute("text-anchor").empty()) {
      figures.push_back(&element);
    }
  }
  ASSERT_EQ(rows.size(), figures.size());
  EXPECT_NE(std::string::npos, figures[0]->text.find(" met"));
  EXPECT_EQ(std::string::npos, figures[0]->text.find("not met"));
  EXPECT_NE(std::string::npos, figures[1]->text.find("not met"));
  EXPECT_NE(std::string::npos, figures[2]->text.find("undecided"));
  EXPECT_EQ(0u, figures[4]->text.find("MISSING"));
  EXPECT_NE(figures[0]->Attribute("fill"), figures[1]->Attribute("fill"));
  EXPECT_NE(figures[1]->Attribute("fill"), figures[2]->Attribute("fill"));
  EXPECT_NE(figures[0]->Attribute("fill"), figures[2]->Attribute("fill"));
}

TEST(PlotTest, NoRowsStillADocument) {
  const std::vector<Element> elements = Parse(RatioPlotSvg({}, "nothing selected"));
  EXPECT_FALSE(elements.empty());
}

}  // namespace
}  // namespace bench
