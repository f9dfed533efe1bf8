/*
 * Reads XML as a stream and hands it out one event at a time, so the document never has to be in
 * memory as a whole. The caller repeats next(), which picks startTag, endTag, characters or cdata
 * from the next bytes and passes silently over comments, processing instructions and declarations.
 * The stack of open element names is shared by these methods: it checks that tags match and tells
 * text inside the root from text outside it. Names, attributes, nesting and text chunks are
 * bounded, and the first error is final.
 */
#include "XmlReader.h"

#include <cctype>
#include <cstring>

namespace
{

// Just the four blanks of XML; std::isspace would also take vertical tab and form feed. EOF is not
// a blank, which ends loops over blanks at the end of the input.
bool isXmlBlank(int c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Writes one code point as one to four bytes. The caller keeps code at or below 0x10FFFF, which
// four bytes can hold. For example, 0xC5 becomes 0xC3 0x85.
void appendUtf8(unsigned long code, std::string* out)
{
    if (code < 0x80)
    {
        *out += (char) code;
    }
    else if (code < 0x800)
    {
        *out += (char) (0xC0 | (code >> 6));
        *out += (char) (0x80 | (code & 0x3F));
    }
    else if (code < 0x10000)
    {
        *out += (char) (0xE0 | (code >> 12));
        *out += (char) (0x80 | ((code >> 6) & 0x3F));
        *out += (char) (0x80 | (code & 0x3F));
    }
    else
    {
        *out += (char) (0xF0 | (code >> 18));
        *out += (char) (0x80 | ((code >> 12) & 0x3F));
        *out += (char) (0x80 | ((code >> 6) & 0x3F));
        *out += (char) (0x80 | (code & 0x3F));
    }
}

}

// position equals filled at the start, so the first peek fills the buffer of 65536 bytes.
XmlReader::XmlReader(FILE* fp)
    : fp(fp), buffer(1 << 16), position(0), filled(0), atEnd(false), rootClosed(false),
      pendingEnd(false), inCdata(false), cdataBrackets(0), failed(false)
{
}

// Shows the next byte without taking it, refilling the buffer when it is used up. A null fp acts
// as an empty document.
int XmlReader::peek()
{
    if (position == filled)
    {
        if (atEnd || fp == nullptr)
        {
            return EOF;
        }
        filled = fread(buffer.data(), 1, buffer.size(), fp);
        position = 0;
        // fread returns 0 on a read error as well as at the end, so both count as the end of the
        // input. atEnd keeps later calls from reading again.
        if (filled == 0)
        {
            atEnd = true;
            return EOF;
        }
    }
    // The cast keeps a byte such as 0xFF apart from EOF, which is negative.
    return (unsigned char) buffer[position];
}

int XmlReader::get()
{
    const int c = peek();
    if (c != EOF)
    {
        ++position;
    }
    return c;
}

void XmlReader::skipBlanks()
{
    while (isXmlBlank(peek()))
    {
        get();
    }
}

// Takes input up to and including end, comparing it with a sliding window of the last bytes. The
// window also finds an end that overlaps a false start: in "--->" it holds "---" and then "-->".
// False when the input runs out first.
bool XmlReader::skipPast(const char* end)
{
    const size_t length = strlen(end);
    std::string window;
    for (int c = get(); c != EOF; c = get())
    {
        window += (char) c;
        if (window.size() > length)
        {
            window.erase(0, 1);
        }
        if (window == end)
        {
            return true;
        }
    }
    return false;
}

// Makes the error permanent: once failed is set, next() returns Error on every call, and parsing
// never resumes halfway through a broken construct.
XmlReader::Event XmlReader::fail(const std::string& why)
{
    failed = true;
    message = why;
    return Error;
}

// Stops in front of the delimiter and leaves it for the caller to check. An empty name and one
// longer than MAX_NAME both give false.
bool XmlReader::readName(std::string* out)
{
    out->clear();
    for (int c = peek(); c != EOF && !isXmlBlank(c) && c != '/' && c != '>' && c != '=' && c != '<';
         c = peek())
    {
        if (out->size() >= MAX_NAME)
        {
            return false;
        }
        *out += (char) get();
    }
    return !out->empty();
}

// Expects the ampersand to be taken already and reads through the semicolon. Only the five
// predefined names and character numbers are known; an entity declared by the document itself is
// refused, as declarations are skipped. Nothing is appended on failure.
bool XmlReader::readReference(std::string* out)
{
    std::string ref;
    for (int c = get(); c != ';'; c = get())
    {
        // Twelve characters are enough for the longest name and for "#x10FFFF", and the limit
        // stops a stray ampersand from swallowing the text after it.
        if (c == EOF || ref.size() >= 12)
        {
            return false;
        }
        ref += (char) c;
    }
    if (ref == "lt")
    {
        *out += '<';
    }
    else if (ref == "gt")
    {
        *out += '>';
    }
    else if (ref == "amp")
    {
        *out += '&';
    }
    else if (ref == "quot")
    {
        *out += '"';
    }
    else if (ref == "apos")
    {
        *out += '\'';
    }
    else if (ref.size() > 1 && ref[0] == '#')
    {
        const bool hex = ref[1] == 'x';
        const char* digits = ref.c_str() + (hex ? 2 : 1);
        if (*digits == '\0')
        {
            return false;
        }
        unsigned long code = 0;
        for (const char* p = digits; *p != '\0'; ++p)
        {
            if (!(hex ? std::isxdigit((unsigned char) *p) : std::isdigit((unsigned char) *p)))
            {
                return false;
            }
            const int digit = std::isdigit((unsigned char) *p) ? *p - '0'
                                                               : std::tolower((unsigned char) *p) - 'a' + 10;
            code = code * (hex ? 16 : 10) + (unsigned long) digit;
            // Tested after each digit, so code cannot overflow however many digits follow. "#xC5"
            // goes through 12 to 12 * 16 + 5 = 197.
            if (code > 0x10FFFF)
            {
                return false;
            }
        }
        if (code == 0)
        {
            return false;
        }
        appendUtf8(code, out);
    }
    else
    {
        return false;
    }
    return true;
}

// Looks among the attributes of the latest start tag, which the next one clears. The key must
// match as written, prefix included; *value stays unchanged when it is not found.
bool XmlReader::attribute(const char* key, std::string* value) const
{
    for (const auto& a : attributes)
    {
        if (a.first == key)
        {
            *value = a.second;
            return true;
        }
    }
    return false;
}

// Finishes what an earlier call left open, then loops over skipped markup until something is worth
// an event. After Done a further call finds the end of the input again and returns Done.
XmlReader::Event XmlReader::next()
{
    if (failed)
    {
        return Error;
    }
    // A self-closing tag was reported as Start by the previous call; its End follows here without
    // reading input, so callers see the same pair as for separate tags.
    if (pendingEnd)
    {
        pendingEnd = false;
        open.pop_back();
        rootClosed = open.empty();
        return End;
    }
    if (inCdata)
    {
        return cdata();
    }

    while (true)
    {
        const int c = peek();
        if (c == EOF)
        {
            if (rootClosed)
            {
                return Done;
            }
            return fail(open.empty() ? "the document has no root element"
                                     : "the document ends inside <" + open.back() + ">");
        }
        if (c != '<')
        {
            // The byte was only peeked at, so characters() still finds it. Outside the root only
            // blanks may stand between the markup.
            if (!open.empty())
            {
                return characters();
            }
            get();
            if (!isXmlBlank(c))
            {
                return fail("text outside the root element");
            }
            continue;
        }

        get();
        const int d = peek();
        if (d == '?')
        {
            if (!skipPast("?>"))
            {
                return fail("a processing instruction is not closed");
            }
            continue;
        }
        if (d == '!')
        {
            get();
            if (peek() == '-')
            {
                get();
                if (get() != '-' || !skipPast("-->"))
                {
                    return fail("a comment is not closed");
                }
                continue;
            }
            if (peek() == '[')
            {
                char opening[8] = {0};
                for (int k = 0; k < 7; ++k)
                {
                    const int e = get();
                    // A zero byte in place of EOF makes the comparison below fail on a cut-off
                    // opening. The eighth element of the array stays 0 and ends the string.
                    opening[k] = e == EOF ? '\0' : (char) e;
                }
                if (strcmp(opening, "[CDATA[") != 0 || open.empty())
                {
                    return fail("a misplaced or malformed CDATA section");
                }
                inCdata = true;
                cdataBrackets = 0;
                return cdata();
            }
            // A declaration, possibly with a bracketed internal part.
            int depth = 0;
            for (int e = get();; e = get())
            {
                if (e == EOF)
                {
                    return fail("a declaration is not closed");
                }
                // A '>' inside the brackets closes an inner declaration, not this one, so it ends
                // the loop only while no bracket is open.
                depth += (e == '[') - (e == ']');
                if (e == '>' && depth <= 0)
                {
                    break;
                }
            }
            continue;
        }
        if (d == '/')
        {
            get();
            return endTag();
        }
        return startTag();
    }
}

// Called with the '<' taken and the name next. Elements are pushed only once their tag is
// complete, self-closing ones too, since next() pops them when it reports their End.
XmlReader::Event XmlReader::startTag()
{
    if (!readName(&elementName))
    {
        return fail("a malformed or over-long element name");
    }
    if (rootClosed)
    {
        return fail("an element <" + elementName + "> after the root element");
    }
    if (open.size() >= MAX_DEPTH)
    {
        return fail("elements nested too deep");
    }
    attributes.clear();
    while (true)
    {
        skipBlanks();
        const int c = peek();
        if (c == EOF)
        {
            return fail("the document ends inside the tag <" + elementName + ">");
        }
        if (c == '/' || c == '>')
        {
            get();
            if (c == '/' && get() != '>')
            {
                return fail("a malformed tag <" + elementName + ">");
            }
            open.push_back(elementName);
            pendingEnd = (c == '/');
            return Start;
        }
        std::string key;
        if (!readName(&key) || attributes.size() >= MAX_ATTRIBUTES)
        {
            return fail("a malformed attribute in <" + elementName + ">");
        }
        skipBlanks();
        if (get() != '=')
        {
            return fail("a malformed attribute in <" + elementName + ">");
        }
        skipBlanks();
        const int quote = get();
        if (quote != '"' && quote != '\'')
        {
            return fail("an unquoted attribute in <" + elementName + ">");
        }
        std::string value;
        for (int e = get(); e != quote; e = get())
        {
            // The size is tested before each character, so a value cannot grow without end.
            // readReference appends the decoded character itself, which is why the raw '&' is left
            // out below.
            if (e == EOF || e == '<' || value.size() >= MAX_ATTRIBUTE ||
                (e == '&' && !readReference(&value)))
            {
                return fail("a malformed attribute in <" + elementName + ">");
            }
            if (e != '&')
            {
                value += (char) e;
            }
        }
        attributes.emplace_back(key, value);
    }
}

XmlReader::Event XmlReader::endTag()
{
    if (!readName(&elementName))
    {
        return fail("a malformed end tag");
    }
    skipBlanks();
    if (get() != '>')
    {
        return fail("a malformed end tag </" + elementName + ">");
    }
    // Compares full names with their prefixes, against the innermost open element only, so crossed
    // tags are an error.
    if (open.empty() || open.back() != elementName)
    {
        return fail("</" + elementName + "> does not close the open element");
    }
    open.pop_back();
    rootClosed = open.empty();
    return End;
}

// Returns text up to the next '<', which stays unread, or about CHUNK bytes of it. Long text
// therefore arrives as several events that may split a number or a multi-byte character, but never
// a reference.
XmlReader::Event XmlReader::characters()
{
    chunk.clear();
    while (chunk.size() < CHUNK)
    {
        const int c = peek();
        if (c == EOF || c == '<')
        {
            break;
        }
        get();
        if (c == '&')
        {
            if (!readReference(&chunk))
            {
                return fail("a malformed entity reference");
            }
        }
        else
        {
            chunk += (char) c;
        }
    }
    return Text;
}

// Returns the content of a CDATA section as it stands, with no references decoded. inCdata stays
// set when a chunk fills up, so that the next call of next() continues here. An empty section
// gives an empty Text.
XmlReader::Event XmlReader::cdata()
{
    chunk.clear();
    while (chunk.size() < CHUNK)
    {
        const int c = get();
        if (c == EOF)
        {
            return fail("a CDATA section is not closed");
        }
        if (c == ']')
        {
            // cdataBrackets counts the closing brackets held back, two at most, because they may
            // belong to the end mark. It is a member since a chunk can end between them. In
            // "a]]]>" the third bracket releases one, and the text is "a]".
            if (cdataBrackets == 2)
            {
                chunk += ']';
            }
            else
            {
                ++cdataBrackets;
            }
            continue;
        }
        if (c == '>' && cdataBrackets == 2)
        {
            cdataBrackets = 0;
            inCdata = false;
            return Text;
        }
        // The brackets held back were content after all and go out before the character that
        // proved it.
        chunk.append(cdataBrackets, ']');
        cdataBrackets = 0;
        chunk += (char) c;
    }
    return Text;
}
