/*
 * Parses the registrar script grammar into a Script tree and runs it against the registry file's
 * tree. Parser reads tokens on demand: Next produces one token at a time and applies %NAME%
 * replacements, while Parse and ParseBody recurse over nested blocks. val entries gather in a
 * pending list that is handed to their key when its block closes. The first error is kept with its
 * line number and turns every later token into the end, which unwinds the parse. RunScript walks
 * each top-level key through RunScriptKey with FileKey, whose operations cannot fail.
 */
#include "NqPortManager/Registrar.h"

#include <cctype>
#include <charconv>

namespace registry {

namespace {

// A token records the line it starts on, and whether it was quoted. A quoted 'val' or 'NoRemove'
// is then a plain name, not a keyword.
struct Token {
    enum class Kind { kName, kEquals, kOpen, kClose, kEnd };
    Kind kind = Kind::kEnd;
    std::string text;
    bool quoted = false;
    int line = 1;
};

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool SameWord(std::string_view a, std::string_view b) {
    // Two words are equal when neither sorts before the other in a case-insensitive comparison, so
    // "hkcr" matches "HKCR".
    return !CaseInsensitiveLess()(a, b) && !CaseInsensitiveLess()(b, a);
}

class Parser {
  public:
    Parser(std::string_view text, const std::map<std::string, std::string>& replacements)
        : text_(text), replacements_(replacements) {}

    bool Parse(Script& script) {
        Next();
        while (token_.kind != Token::Kind::kEnd) {
            // Each top-level block must open with a bare HKCR or HKEY_CLASSES_ROOT. Several such
            // blocks all append to the same script.keys.
            if (!IsBare("HKCR") && !IsBare("HKEY_CLASSES_ROOT")) {
                return Fail(token_.kind == Token::Kind::kName
                                ? "only HKCR is served, not '" + token_.text + "'"
                                : "a root key (HKCR) expected");
            }
            Next();
            if (!Expect(Token::Kind::kOpen, "'{' after the root key") ||
                !ParseBody(script.keys, 1)) {
                return false;
            }
        }
        // Next and Substitute can record an error without any parse routine returning false, so
        // the stored error decides the result.
        return error_.empty();
    }

    const std::string& Error() const { return error_; }

  private:
    bool IsBare(std::string_view word) const {
        return token_.kind == Token::Kind::kName && !token_.quoted && SameWord(token_.text, word);
    }

    bool Fail(const std::string& reason) {
        // Only the first reason is kept. Forcing the token to the end stops every loop, and
        // returning false lets callers write return Fail(...) or ... || Fail(...).
        if (error_.empty()) {
            error_ = "line " + std::to_string(token_.line) + ": " + reason;
        }
        token_.kind = Token::Kind::kEnd;
        return false;
    }

    bool Expect(Token::Kind kind, const char* what) {
        if (token_.kind != kind) {
            return Fail(std::string(what) + " expected");
        }
        Next();
        return true;
    }

    // Keys and val entries up to the closing brace, which it consumes.
    bool ParseBody(std::vector<ScriptKey>& keys, int depth) {
        // Depth 1 is the root block, and anything deeper than kMaxScriptDepth is refused before
        // recursing further.
        if (depth > kMaxScriptDepth) {
            return Fail("blocks nested too deep");
        }
        while (token_.kind != Token::Kind::kClose) {
            if (token_.kind != Token::Kind::kName) {
                // Running out of text with no earlier error means a closing brace is missing.
                return Fail(token_.kind == Token::Kind::kEnd && error_.empty()
                                ? "'}' missing"
                                : "a key name expected");
            }
            if (IsBare("val")) {
                Next();
                std::pair<std::string, RegistryValue> value;
                if (!Name(value.first) ||
                    !Expect(Token::Kind::kEquals, "'=' after the value name") ||
                    !Value(value.second)) {
                    return false;
                }
                // The value is parsed before this check, so errors inside it are reported first.
                // Under the root there is no key to hold a value.
                if (depth == 1) {
                    return Fail("a named value directly under the root");
                }
                // Held until the enclosing key's block closes.
                pendingValues_.push_back(std::move(value));
                continue;
            }
            ScriptKey key;
            if (IsBare("NoRemove")) {
                key.flag = ScriptKey::Flag::kNoRemove;
            } else if (IsBare("ForceRemove")) {
                key.flag = ScriptKey::Flag::kForceRemove;
            } else if (IsBare("Delete")) {
                key.flag = ScriptKey::Flag::kDelete;
            }
            // A flag keyword is consumed only when recognised, so a key literally named NoRemove
            // must be quoted.
            if (key.flag != ScriptKey::Flag::kNone) {
                Next();
            }
            if (!Name(key.name)) {
                return false;
            }
            // The file keeps keys by their backslash-separated path.
            if (key.name.find('\\') != std::string::npos) {
                return Fail("a backslash in the key name '" + key.name + "'");
            }
            if (token_.kind == Token::Kind::kEquals) {
                Next();
                // An optional "= type value" after the key name sets its default value.
                if (!Value(key.defaultValue.emplace())) {
                    return false;
                }
            }
            // The outer pending values are swapped out while the nested block collects its own,
            // then restored. For example, in kClassScript ThreadingModel ends up on
            // InprocServer32, while val AppID after that block goes to the CLSID key.
            if (token_.kind == Token::Kind::kOpen) {
                Next();
                std::vector<std::pair<std::string, RegistryValue>> outer;
                outer.swap(pendingValues_);
                if (!ParseBody(key.subkeys, depth + 1)) {
                    return false;
                }
                key.values.swap(pendingValues_);
                pendingValues_.swap(outer);
            }
            keys.push_back(std::move(key));
        }
        // Consumes the closing brace of this block.
        Next();
        return true;
    }

    bool Name(std::string& name) {
        if (token_.kind != Token::Kind::kName) {
            return Fail("a name expected");
        }
        name = std::move(token_.text);
        // A quoted '' yields an empty name, which is refused.
        if (name.empty()) {
            return Fail("an empty name");
        }
        Next();
        return true;
    }

    bool Value(RegistryValue& value) {
        // The type must be bare, so a quoted 's' is refused. The value after it may be bare or
        // quoted.
        if (token_.kind != Token::Kind::kName || token_.quoted) {
            return Fail("a value type (s, d or b) expected");
        }
        const std::string type = token_.text;
        Next();
        if (token_.kind != Token::Kind::kName) {
            return Fail("a value expected after the type");
        }
        std::string text = std::move(token_.text);
        Next();
        if (SameWord(type, "s")) {
            value = {RegistryValue::Type::kString, std::move(text), 0, {}};
            return true;
        }
        if (SameWord(type, "d")) {
            value = {RegistryValue::Type::kDword, "", 0, {}};
            // The 0x prefix counts only when digits follow it. "0x1F" reads as 31, while "0x"
            // alone is parsed as decimal and fails at the 'x'.
            const bool hex =
                text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
            const char* first = text.data() + (hex ? 2 : 0);
            const char* last = text.data() + text.size();
            const auto [end, ec] = std::from_chars(first, last, value.dword, hex ? 16 : 10);
            // The whole text must parse. Trailing characters, an empty number or a value too large
            // for the DWORD all fail.
            return (ec == std::errc() && end == last && first != last) ||
                   Fail("'" + text + "' is not a DWORD");
        }
        if (SameWord(type, "b")) {
            value = {RegistryValue::Type::kBinary, "", 0, {}};
            // Two hex digits make each byte, so an odd length is refused first.
            if (text.size() % 2 != 0) {
                return Fail("binary value of odd length");
            }
            return ParseHex(text, value.bytes) || Fail("'" + text + "' is not hex");
        }
        return Fail("unknown value type '" + type + "'");
    }

    // Replaces %NAME% in a name or value.
    bool Substitute(std::string& text) {
        // Applies to bare and quoted tokens alike. A replacement's text is copied without
        // rescanning, so a % inside it stays as it is. For example, "NqPortManager.%CLASS%.1" with
        // CLASS = LocalSipProxy becomes "NqPortManager.LocalSipProxy.1".
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '%') {
                out += text[i];
                continue;
            }
            const size_t close = text.find('%', i + 1);
            if (close == std::string::npos) {
                return Fail("'%' without its closing '%'");
            }
            const std::string name = text.substr(i + 1, close - i - 1);
            if (name.empty()) {
                out += '%';
            } else if (const auto it = replacements_.find(name); it != replacements_.end()) {
                out += it->second;
            } else {
                return Fail("unknown replacement %" + name + "%");
            }
            // Jumps to the closing '%', and the loop's increment moves past it.
            i = close;
        }
        text = std::move(out);
        return true;
    }

    void Next() {
        // After an error, every token is the end, so any caller's loop stops.
        if (!error_.empty()) {
            token_.kind = Token::Kind::kEnd;
            return;
        }
        while (at_ < text_.size() && IsSpace(text_[at_])) {
            // Counts newlines in skipped space so each token carries its own line.
            line_ += text_[at_++] == '\n' ? 1 : 0;
        }
        token_ = Token{};
        token_.line = line_;
        if (at_ >= text_.size()) {
            return;
        }
        const char c = text_[at_];
        // A brace followed by anything but space or a brace starts a bare name ({GUID}).
        const char after = at_ + 1 < text_.size() ? text_[at_ + 1] : ' ';
        const bool alone = IsSpace(after) || after == '{' || after == '}';
        // Outside the end of the text, after counts as a space. A lone '{' or '}' is a delimiter,
        // while one followed by other text starts a bare name.
        if (c == '=' || ((c == '{' || c == '}') && alone)) {
            token_.kind = c == '=' ? Token::Kind::kEquals
                                   : (c == '{' ? Token::Kind::kOpen : Token::Kind::kClose);
            ++at_;
            return;
        }
        token_.kind = Token::Kind::kName;
        if (c == '\'') {
            token_.quoted = true;
            // Inside quotes, a doubled quote becomes one quote character. Newlines within the
            // quotes are counted too.
            for (++at_;; ++at_) {
                if (at_ >= text_.size()) {
                    Fail("unterminated quote");
                    return;
                }
                if (text_[at_] == '\'') {
                    if (at_ + 1 < text_.size() && text_[at_ + 1] == '\'') {
                        ++at_;
                    } else {
                        ++at_;
                        break;
                    }
                }
                line_ += text_[at_] == '\n' ? 1 : 0;
                token_.text += text_[at_];
            }
        } else {
            // A bare name stops only at space, '=' or a quote, so braces and backslashes become
            // part of it.
            while (at_ < text_.size() && !IsSpace(text_[at_]) && text_[at_] != '=' &&
                   text_[at_] != '\'') {
                token_.text += text_[at_++];
            }
        }
        // A failed substitution is recorded in error_, which ends the parse even though the result
        // is not checked here.
        Substitute(token_.text);
    }

    std::string_view text_;
    const std::map<std::string, std::string>& replacements_;
    size_t at_ = 0;
    int line_ = 1;
    Token token_;
    std::string error_;
    // The val entries of the block being parsed, handed to its key when the block ends.
    std::vector<std::pair<std::string, RegistryValue>> pendingValues_;
};

// A key of the registry file's tree as RunScriptKey walks it: nothing there can fail.
class FileKey {
  public:
    // A default FileKey is closed, and so is one made from a null key; RunScriptKey treats closed
    // keys as absent.
    FileKey() = default;
    explicit FileKey(RegistryKey* key) : key_(key) {}

    bool IsOpen() const { return key_ != nullptr; }
    FileKey Find(const std::string& name) const { return FileKey(key_->Find(name)); }
    // The error text stays empty: opening goes through RegistryKey::Open by reference, and
    // removing or setting edits the tree directly.
    bool Open(const std::string& name, FileKey& key, std::string&) const {
        key.key_ = &key_->Open(name);
        return true;
    }
    bool Remove(const std::string& name, std::string&) const {
        key_->Remove(name);
        return true;
    }
    bool Set(const std::string& name, const RegistryValue& value, std::string&) const {
        key_->values[name] = value;
        return true;
    }
    bool RemoveValue(const std::string& name, std::string&) const {
        key_->values.erase(name);
        return true;
    }

  private:
    RegistryKey* key_ = nullptr;
};

}  // namespace

bool ParseScript(std::string_view text, const std::map<std::string, std::string>& replacements,
                 Script& script, std::string& error) {
    // script is assigned only after a successful parse, so a failed parse leaves the caller's
    // script untouched.
    Parser parser(text, replacements);
    Script parsed;
    if (!parser.Parse(parsed)) {
        error = parser.Error();
        return false;
    }
    script = std::move(parsed);
    return true;
}

void RunScript(const Script& script, RegistryKey& root, bool registering) {
    // The error text has nowhere to go, since FileKey never reports a failure.
    std::string unused;
    for (const ScriptKey& key : script.keys) {
        RunScriptKey(key, FileKey(&root), registering, unused);
    }
}

}  // namespace registry
