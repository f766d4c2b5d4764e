// Where the stream parser's messages go: one sink that the program using the parser chooses.
#pragma once

// What a message is: a line the parser prints, a line it logs, or the name of a call that
// failed (errno still tells why when the sink is called).
enum TsMessageKind : int {
    TS_MSG_PRINT = 0,
    TS_MSG_LOG = 1,
    TS_MSG_FAULT = 2,
};

struct TsParserSink {
    void (*write)(void* context, TsMessageKind kind, const char* text);
    void* context;
};

// A sink without write brings back the default: printed lines to standard output, logged
// lines and failed calls to the logger (dbg_printf, dbg_perror).
void setTSParserSink(TsParserSink sink);

// The parser's own units write through these.
[[gnu::format(printf, 1, 2)]] void ts_print(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void ts_log(const char* format, ...);
void ts_fault(const char* call);
