// Where the stream parser's messages go: one sink that the program using the parser chooses.
#include "ts_output.h"

#include "dbg.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Longer than any message of the parser.
constexpr size_t kMessageRoom = 256;

void default_write(void*, TsMessageKind kind, const char* text)
{
    if (kind == TS_MSG_PRINT) {
        fputs(text, stdout);
    } else if (kind == TS_MSG_FAULT) {
        dbg_perror(text);
    } else {
        // The logger stamps the next line only after a format that ends one, so the line
        // feed stays in the format.
        size_t n = strlen(text);
        if (n > 0 && text[n - 1] == '\n')
            dbg_printf("%.*s\n", static_cast<int>(n - 1), text);
        else
            dbg_printf("%s", text);
    }
}

TsParserSink g_sink{default_write, nullptr};

void write_formatted(TsMessageKind kind, const char* format, va_list ap)
{
    char text[kMessageRoom];
    vsnprintf(text, sizeof text, format, ap);
    g_sink.write(g_sink.context, kind, text);
}

} // namespace

void setTSParserSink(TsParserSink sink) { g_sink = sink.write ? sink : TsParserSink{default_write, nullptr}; }

void ts_print(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    write_formatted(TS_MSG_PRINT, format, ap);
    va_end(ap);
}

void ts_log(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    write_formatted(TS_MSG_LOG, format, ap);
    va_end(ap);
}

void ts_fault(const char* call) { g_sink.write(g_sink.context, TS_MSG_FAULT, call); }
