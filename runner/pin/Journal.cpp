#include "Journal.h"

#include <cctype>
#include <cstdio>
#include <map>
#include <memory>

namespace {

std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// A JSON value of the few kinds a journal holds: objects, arrays, strings
// and whole numbers.
struct Value {
    enum Kind { Object, Array, String, Number } kind = Number;
    std::map<std::string, std::shared_ptr<Value>> members;
    std::vector<std::shared_ptr<Value>> items;
    std::string text;
    long long number = 0;

    const Value* member(const std::string& name, Kind wanted) const
    {
        const auto found = members.find(name);
        return found != members.end() && found->second->kind == wanted ? found->second.get()
                                                                       : nullptr;
    }
};

class Reader {
public:
    explicit Reader(const std::string& text) : text_(text) {}

    std::shared_ptr<Value> document()
    {
        auto value = parse(0);
        skipSpace();
        return at_ == text_.size() ? value : nullptr;
    }

private:
    static constexpr int deepest = 8;

    void skipSpace()
    {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_])))
            ++at_;
    }

    bool take(char c)
    {
        skipSpace();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    bool string(std::string& out)
    {
        if (!take('"'))
            return false;
        while (at_ < text_.size() && text_[at_] != '"') {
            char c = text_[at_++];
            if (c == '\\') {
                if (at_ >= text_.size())
                    return false;
                c = text_[at_++];
                if (c == 'u') {
                    if (at_ + 4 > text_.size())
                        return false;
                    unsigned code = 0;
                    for (int i = 0; i < 4; ++i) {
                        const char h = text_[at_++];
                        if (!std::isxdigit(static_cast<unsigned char>(h)))
                            return false;
                        code = code * 16
                               + (std::isdigit(static_cast<unsigned char>(h))
                                      ? h - '0'
                                      : (std::tolower(h) - 'a' + 10));
                    }
                    if (code > 0x7f)
                        return false;  // a journal's texts are ASCII
                    c = static_cast<char>(code);
                } else if (c != '"' && c != '\\' && c != '/') {
                    return false;
                }
            }
            out += c;
        }
        return take('"');
    }

    std::shared_ptr<Value> parse(int depth)
    {
        if (depth > deepest)
            return nullptr;
        auto value = std::make_shared<Value>();
        skipSpace();
        if (at_ >= text_.size())
            return nullptr;
        const char c = text_[at_];
        if (c == '{') {
            value->kind = Value::Object;
            ++at_;
            if (take('}'))
                return value;
            do {
                std::string name;
                if (!string(name) || !take(':'))
                    return nullptr;
                auto member = parse(depth + 1);
                if (!member)
                    return nullptr;
                value->members[name] = member;
            } while (take(','));
            return take('}') ? value : nullptr;
        }
        if (c == '[') {
            value->kind = Value::Array;
            ++at_;
            if (take(']'))
                return value;
            do {
                auto item = parse(depth + 1);
                if (!item)
                    return nullptr;
                value->items.push_back(item);
            } while (take(','));
            return take(']') ? value : nullptr;
        }
        if (c == '"') {
            value->kind = Value::String;
            return string(value->text) ? value : nullptr;
        }
        std::size_t end = at_;
        while (end < text_.size()
               && (std::isdigit(static_cast<unsigned char>(text_[end]))
                   || (end == at_ && text_[end] == '-')))
            ++end;
        if (end == at_ || end - at_ > 18)
            return nullptr;
        value->number = std::stoll(text_.substr(at_, end - at_));
        at_ = end;
        return value;
    }

    const std::string& text_;
    std::size_t at_ = 0;
};

}  // namespace

std::string journalText(const Journal& journal)
{
    std::string out = "{\"boot_id\": " + quoted(journal.bootId)
                      + ", \"pid\": " + std::to_string(journal.pid) + ",\n \"files\": [";
    for (std::size_t i = 0; i < journal.files.size(); ++i) {
        const FileChange& f = journal.files[i];
        out += std::string(i ? ",\n  " : "\n  ") + "{\"path\": " + quoted(f.path)
               + ", \"old\": " + quoted(f.old) + ", \"new\": " + quoted(f.value) + "}";
    }
    out += "],\n \"nvidia\": [";
    for (std::size_t i = 0; i < journal.nvidia.size(); ++i) {
        const NvidiaLock& n = journal.nvidia[i];
        out += std::string(i ? ",\n  " : "\n  ") + "{\"bus\": " + quoted(n.bus)
               + ", \"graphics_mhz\": " + std::to_string(n.graphicsMhz)
               + ", \"memory_mhz\": " + std::to_string(n.memoryMhz) + "}";
    }
    return out + "]}\n";
}

std::optional<Journal> parseJournal(const std::string& text)
{
    const auto document = Reader(text).document();
    if (!document || document->kind != Value::Object)
        return std::nullopt;
    const Value* boot = document->member("boot_id", Value::String);
    const Value* pid = document->member("pid", Value::Number);
    const Value* files = document->member("files", Value::Array);
    const Value* nvidia = document->member("nvidia", Value::Array);
    if (!boot || !pid || !files || !nvidia)
        return std::nullopt;
    Journal journal;
    journal.bootId = boot->text;
    journal.pid = static_cast<long>(pid->number);
    for (const auto& item : files->items) {
        const Value* path = item->member("path", Value::String);
        const Value* old = item->member("old", Value::String);
        const Value* value = item->member("new", Value::String);
        if (!path || !old || !value)
            return std::nullopt;
        journal.files.push_back({path->text, old->text, value->text});
    }
    for (const auto& item : nvidia->items) {
        const Value* bus = item->member("bus", Value::String);
        const Value* graphics = item->member("graphics_mhz", Value::Number);
        const Value* memory = item->member("memory_mhz", Value::Number);
        if (!bus || !graphics || !memory || graphics->number < 0 || memory->number < 0)
            return std::nullopt;
        journal.nvidia.push_back({bus->text, static_cast<unsigned>(graphics->number),
                                  static_cast<unsigned>(memory->number)});
    }
    return journal;
}
