#ifndef XMLREADER_H_
#define XMLREADER_H_

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

// A small pull reader of XML documents, enough for the files that outside
// programs write: elements with attributes, character data (with the five
// named entities, numeric references and CDATA sections), comments,
// processing instructions and a document type declaration, which it skips.
//
// It reads the file through a fixed buffer and never by lines, so a document
// may be written on one line or on many. Character data comes in chunks of
// bounded size; names, attribute values and the nesting depth are bounded,
// and a document that breaks a bound or is not well formed ends in Error.
class XmlReader
{
public:
    enum Event
    {
        Start,  // a start tag: name() and attributes()
        End,    // the end tag of the innermost open element: name()
        Text,   // a chunk of character data inside an element: text()
        Done,   // the root element has been closed
        Error   // malformed or truncated: error()
    };

    explicit XmlReader(FILE* fp);

    Event next();

    const std::string& name() const { return elementName; }
    const std::string& text() const { return chunk; }
    const std::string& error() const { return message; }
    // The value of an attribute of the last start tag; false when absent.
    bool attribute(const char* key, std::string* value) const;

    // Bounds.
    static const size_t MAX_NAME = 256;
    static const size_t MAX_ATTRIBUTE = 4096;
    static const size_t MAX_ATTRIBUTES = 64;
    static const size_t MAX_DEPTH = 256;
    static const size_t CHUNK = 4096;

private:
    int get();
    int peek();
    bool skipPast(const char* end);
    bool readName(std::string* out);
    bool readReference(std::string* out);
    void skipBlanks();
    Event fail(const std::string& why);
    Event startTag();
    Event endTag();
    Event cdata();
    Event characters();

    FILE* fp;
    std::vector<char> buffer;
    size_t position;
    size_t filled;
    bool atEnd;

    std::vector<std::string> open;
    bool rootClosed;
    bool pendingEnd;
    bool inCdata;
    size_t cdataBrackets;  // ']' read in a CDATA section, not yet passed on
    std::string elementName;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string chunk;
    std::string message;
    bool failed;
};

#endif
