// aucast's status file as a table that a person reads at a glance: the service in a few
// lines, then one row per receiver.
#include "status_table.h"

#include "cli.h"

#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace {

// A JSON value, as much of JSON as the status uses: numbers are kept as their text.
struct Value {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    std::string text; // Bool ("true"/"false"), Number, String
    std::vector<Value> items;
    std::map<std::string, Value> fields;

    const Value& operator[](const std::string& key) const
    {
        static const Value none;
        auto it = fields.find(key);
        return it == fields.end() ? none : it->second;
    }
    std::string str(const std::string& absent = "-") const { return kind == Null ? absent : text; }
    long long num() const { return kind == Number ? atoll(text.c_str()) : 0; }
};

class Parser {
public:
    explicit Parser(const std::string& text) : s_(text) {}

    bool parse(Value& v, std::string* why)
    {
        bool ok = value(v, 0);
        skip();
        if (ok && at_ == s_.size())
            return true;
        *why = "not JSON near byte " + std::to_string(at_);
        return false;
    }

private:
    const std::string& s_;
    size_t at_ = 0;

    void skip()
    {
        while (at_ < s_.size() && strchr(" \t\r\n", s_[at_]))
            ++at_;
    }
    bool eat(char c)
    {
        skip();
        if (at_ < s_.size() && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool word(const char* w)
    {
        size_t n = strlen(w);
        if (s_.compare(at_, n, w) != 0)
            return false;
        at_ += n;
        return true;
    }
    bool string(std::string& out)
    {
        if (!eat('"'))
            return false;
        while (at_ < s_.size() && s_[at_] != '"') {
            char c = s_[at_++];
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= s_.size())
                return false;
            char e = s_[at_++];
            if (e == 'u') {
                if (at_ + 4 > s_.size())
                    return false;
                unsigned code = static_cast<unsigned>(strtoul(s_.substr(at_, 4).c_str(), nullptr, 16));
                at_ += 4;
                out += code < 0x80 ? static_cast<char>(code) : '?';
            } else {
                const char* from = "\"\\/bfnrt";
                const char* to = "\"\\/\b\f\n\r\t";
                const char* p = strchr(from, e);
                if (!p)
                    return false;
                out += to[p - from];
            }
        }
        return eat('"');
    }
    bool value(Value& v, int depth)
    {
        if (depth > 16)
            return false;
        skip();
        if (at_ >= s_.size())
            return false;
        char c = s_[at_];
        if (c == '{') {
            v.kind = Value::Object;
            ++at_;
            if (eat('}'))
                return true;
            do {
                std::string key;
                if (!string(key) || !eat(':') || !value(v.fields[key], depth + 1))
                    return false;
            } while (eat(','));
            return eat('}');
        }
        if (c == '[') {
            v.kind = Value::Array;
            ++at_;
            if (eat(']'))
                return true;
            do {
                v.items.emplace_back();
                if (!value(v.items.back(), depth + 1))
                    return false;
            } while (eat(','));
            return eat(']');
        }
        if (c == '"') {
            v.kind = Value::String;
            return string(v.text);
        }
        if (word("null"))
            return true;
        bool truth = word("true");
        if (truth || word("false")) {
            v.kind = Value::Bool;
            v.text = truth ? "true" : "false";
            return true;
        }
        size_t start = at_;
        while (at_ < s_.size() && strchr("+-0123456789.eE", s_[at_]))
            ++at_;
        if (at_ == start)
            return false;
        v.kind = Value::Number;
        v.text = s_.substr(start, at_ - start);
        return true;
    }
};

std::string clock_time(long long epoch_s)
{
    time_t t = static_cast<time_t>(epoch_s);
    struct tm tm_local;
    char text[32];
    if (!localtime_r(&t, &tm_local) || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm_local) == 0)
        return "?";
    return text;
}

std::string cell(std::string text, size_t width)
{
    if (text.size() > width)
        text = text.substr(0, width - 1) + "~";
    return text + std::string(width - text.size() + 1, ' ');
}

std::string rcell(const std::string& text, size_t width)
{
    return (text.size() < width ? std::string(width - text.size(), ' ') : "") + text + " ";
}

} // namespace

bool status_table(const std::string& text, std::string* table, std::string* why)
{
    Value s;
    if (!Parser(text).parse(s, why))
        return false;
    if (s.kind != Value::Object || s["receivers"].kind != Value::Array) {
        *why = "no status of aucast (no receivers)";
        return false;
    }
    std::ostringstream o;
    long long updated = s["updated"].num();
    o << "aucast " << s["version"].str() << ", pid " << s["pid"].str() << ", started "
      << clock_time(s["started"].num()) << ", up " << updated - s["started"].num() << " s; status of "
      << clock_time(updated) << "\n";
    const Value& f = s["format"];
    o << "delivery  " << s["delivery_mode"].str() << "\n";
    o << "format    " << f["source"].str() << " " << f["codec"].str() << " " << f["rate"].str() << " Hz, "
      << f["channels"].str() << " ch, " << f["bits"].str() << " bit, applied "
      << (f["applied"].kind == Value::Null ? std::string("never") : clock_time(f["applied"].num())) << "\n";
    const Value& in = s["intake"];
    o << "intake    " << in["frames"].str() << " frames, " << in["dropped"].str() << " dropped, last "
      << (in["ms_since_last_frame"].kind == Value::Null ? std::string("never")
                                                        : in["ms_since_last_frame"].str() + " ms ago")
      << "\n";
    const Value& ts = s["transport_stream"];
    o << "ts        "
      << (ts["destination"].kind == Value::Null ? std::string("no destination")
                                                : "to " + ts["destination"].str() + ":" + ts["port"].str())
      << ", " << ts["packets"].str() << " packets in " << ts["datagrams"].str() << " datagrams, "
      << ts["send_failures"].str() << " failed sends\n";
    const Value& rx = s["receivers"];
    o << rx.items.size() << " receiver" << (rx.items.size() == 1 ? "" : "s") << "\n";
    if (!rx.items.empty()) {
        o << rcell("row", 3) << cell("address", 15) << rcell("rtp", 5) << rcell("rtcp", 5) << cell("kind", 12)
          << cell("tag", 16) << rcell("packets", 10) << rcell("octets", 12) << rcell("failed", 7) << "last error\n";
        for (const Value& r : rx.items)
            o << rcell(r["row"].str(), 3) << cell(r["addr"].str(), 15) << rcell(r["rtp_port"].str(), 5)
              << rcell(r["rtcp_port"].str(), 5) << cell(r["kind"].str(), 12) << cell(r["tag"].str(), 16)
              << rcell(r["packets"].str(), 10) << rcell(r["octets"].str(), 12) << rcell(r["send_failures"].str(), 7)
              << r["last_error"].str() << "\n";
    }
    *table = o.str();
    return true;
}

int print_status_table(const char* path, FILE* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail_errno("%s (is aucast running?)", path);
    std::stringstream text;
    text << in.rdbuf();
    std::string table;
    std::string why;
    if (!status_table(text.str(), &table, &why))
        fail("%s: %s", path, why.c_str());
    fputs(table.c_str(), out);
    return 0;
}
