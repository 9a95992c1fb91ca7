// libxml2's reading of a document as plain XML 1.0, without namespaces: the
// reading that the XML facility is compared with, by the differential test
// and by the document fuzz target.
//
// The facility has no namespaces: element and attribute names are read whole
// as XML 1.0 Names, in which ':' is a name character, and "xmlns" attributes
// are attributes like any other. libxml2 always reads with namespaces: its
// namespace parser misreads some Names ("a:b:8" loses its tail, and the
// document then fails on what is left), and even its SAX1 tree builder drops
// an undeclared prefix ("ua:e" becomes "e") and refuses two attributes of one
// expanded name. So the text goes through libxml2's SAX1 parser, which reads
// names whole and checks well-formedness as XML 1.0 does, and the elements
// are built by the handler below, which keeps every name whole and declares
// no namespace: every node's `ns` is null and its `name` is the name as
// written. Namespace errors cannot arise; the verdict is well-formedness.
//
// Single-threaded use per call; the caller owns the returned tree.
#ifndef DIDIROVU_TESTS_TESTING_PLAINXML_H_
#define DIDIROVU_TESTS_TESTING_PLAINXML_H_

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <string>

namespace plain_xml {

// SAX1 start tag: the element and its attributes under their whole names.
// Attribute values come as the parser leaves them for a tree builder (with
// '&' kept as "&#38;"), and are decoded into text nodes as libxml2's own
// builder decodes them.
inline void StartElement(void* context, const xmlChar* name, const xmlChar** attributes) {
  xmlParserCtxtPtr parser = static_cast<xmlParserCtxtPtr>(context);
  if (parser->myDoc == nullptr) return;
  xmlNodePtr element = xmlNewDocNode(parser->myDoc, nullptr, name, nullptr);
  if (element == nullptr) {
    xmlStopParser(parser);
    return;
  }
  xmlAddChild(parser->node != nullptr ? parser->node : reinterpret_cast<xmlNodePtr>(parser->myDoc),
              element);
  for (; attributes != nullptr && attributes[0] != nullptr; attributes += 2) {
    xmlAttrPtr attr = xmlNewNsProp(element, nullptr, attributes[0], nullptr);
    if (attr == nullptr) continue;
    attr->children = xmlStringGetNodeList(parser->myDoc, attributes[1]);
    for (xmlNodePtr child = attr->children; child != nullptr; child = child->next) {
      child->parent = reinterpret_cast<xmlNodePtr>(attr);
      if (child->next == nullptr) attr->last = child;
    }
  }
  // Character data that follows starts a new text node.
  parser->nodemem = -1;
  // Past libxml2's depth limit the parser has stopped with a fatal error.
  if (nodePush(parser, element) < 0) {
    xmlUnlinkNode(element);
    xmlFreeNode(element);
  }
}

// The tree of a well-formed text, or null. `options` are xmlParserOption
// flags (XML_PARSE_SAX1 is implied).
inline xmlDocPtr Read(const std::string& text, int options) {
  xmlParserCtxtPtr parser = xmlNewParserCtxt();
  if (parser == nullptr) return nullptr;
  // The SAX1 interface: libxml2 then parses names with its XML 1.0 name rule
  // and calls startElement with the whole name. The rest of the tree (text,
  // CDATA, comments, end tags) is libxml2's own builder.
  parser->sax->startElement = StartElement;
  parser->sax->endElement = xmlSAX2EndElement;
  parser->sax->startElementNs = nullptr;
  parser->sax->endElementNs = nullptr;
  parser->sax->initialized = 1;
  xmlDocPtr doc = xmlCtxtReadMemory(parser, text.data(), static_cast<int>(text.size()), nullptr,
                                    nullptr, options & ~XML_PARSE_SAX1);
  xmlFreeParserCtxt(parser);
  return doc;
}

}  // namespace plain_xml

#endif  // DIDIROVU_TESTS_TESTING_PLAINXML_H_
