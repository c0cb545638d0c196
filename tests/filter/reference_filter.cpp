#include "tests/filter/reference_filter.h"

#include "relay/header_filter.h"

#include <algorithm>

namespace filtertest {
namespace {

bool Wsp(char C) { return C == ' ' || C == '\t'; }

char Lower(char C) { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C + 32) : C; }

bool StartsWithName(std::string_view Line, std::string_view Name)
{
    if (Line.size() < Name.size())
        return false;
    for (std::size_t I = 0; I < Name.size(); ++I)
        if (Lower(Line[I]) != Name[I])
            return false;
    return true;
}

// Length of the address field name the text starts with (with the white
// space and colon after it), or 0. "To", "Cc", "Resent-To" and "Resent-Cc"
// need their colon; "Bcc", "From", "Resent-Bcc" and "Resent-From" are
// recognised by their letters, and take a colon after them when there is
// one. A name that runs into the end of the text is no field yet.
std::size_t AddressNameLength(std::string_view Text, bool HideSender)
{
    struct TName {
        std::string_view Text;
        bool NeedsColon;
        bool Sender;
    };
    static constexpr TName Names[] = {
        {"to", true, false},         {"cc", true, false},          {"bcc", false, false},
        {"from", false, true},       {"resent-to", true, false},   {"resent-cc", true, false},
        {"resent-bcc", false, false}, {"resent-from", false, true},
    };
    for (const TName& Name : Names) {
        if ((Name.Sender && !HideSender) || !StartsWithName(Text, Name.Text))
            continue;
        std::size_t I = Name.Text.size();
        while (I < Text.size() && Wsp(Text[I]))
            ++I;
        if (I == Text.size())
            return 0;
        if (Text[I] == ':')
            return I + 1;
        return Name.NeedsColon ? 0 : I;
    }
    return 0;
}

// Where the body of an address field starting at From ends: at the first
// line start that is neither folded (white space) nor a lone CR.
std::size_t FieldEnd(std::string_view Text, std::size_t From)
{
    std::size_t I = From;
    while (true) {
        const std::size_t Lf = Text.find('\n', I);
        if (Lf == std::string_view::npos)
            return Text.size();
        I = Lf + 1;
        if (I == Text.size())
            return I;
        if (Wsp(Text[I]))
            continue;
        if (Text[I] == '\r' && (I + 1 == Text.size() || Text[I + 1] != '\n'))
            continue;
        return I;
    }
}

// The list items of a field body: the text after each separator outside
// quotes, comments and domain literals. Returns the item ends (each just
// after its separator, the last at the body's end) and whether a separator
// ends the item.
std::vector<std::pair<std::size_t, bool>> ItemEnds(std::string_view Body)
{
    std::vector<std::pair<std::size_t, bool>> Ends;
    bool Quote = false, Literal = false, Escaped = false;
    int Depth = 0;
    for (std::size_t I = 0; I < Body.size(); ++I) {
        const char C = Body[I];
        if (C == '\r' || C == '\n') {
            Escaped = false;
        } else if (Escaped) {
            Escaped = false;
        } else if (Depth > 0) {
            Escaped = C == '\\';
            Depth += C == '(' ? 1 : C == ')' ? -1 : 0;
        } else if (Quote || Literal) {
            Escaped = C == '\\';
            if ((Quote && C == '"') || (Literal && C == ']'))
                Quote = Literal = false;
        } else if (C == ',' || C == ';' || C == ':') {
            Ends.push_back({I + 1, true});
        } else if (C == '(') {
            Depth = 1;
        } else if (C == '"') {
            Quote = true;
        } else if (C == '[') {
            Literal = true;
        }
    }
    if (Ends.empty() || Ends.back().first < Body.size())
        Ends.push_back({Body.size(), false});
    return Ends;
}

std::size_t LineEndLength(std::string_view Text)
{
    if (Text.empty() || Text.back() != '\n')
        return 0;
    return Text.size() >= 2 && Text[Text.size() - 2] == '\r' ? 2 : 1;
}

struct TMessageState {
    int EmptyFieldsFilled = 0;
    bool TooLong = false;
};

// An item too long to hold goes whole; a group's ":" or ";" and the
// field's last line end stay.
std::string MaskOversizeItem(std::string_view Item, bool Separated, TFieldMasking& Field)
{
    Field.Removed = true;
    if (!Separated)
        return std::string(Item.substr(Item.size() - LineEndLength(Item)));
    const char Separator = Item.back();
    if (Separator == ',')
        return {};
    Field.Kept = true;
    Field.InGroup = Separator == ':';
    Field.AfterGroup = Separator == ';';
    return std::string(1, Separator);
}

std::string MaskBody(std::string_view Body, TMessageState& Message)
{
    std::string Out;
    TFieldMasking Field;
    std::size_t Start = 0;
    for (const auto& [End, Separated] : ItemEnds(Body)) {
        const std::string_view Item = Body.substr(Start, End - Start);
        const std::size_t Content = Item.size() - (Separated ? 1 : 0);
        // Near the limit, whether the item is judged too long depends on
        // the byte after it (a CR that may start the empty line).
        if (Content + 3 >= FilterCapacity)
            Message.TooLong = true;
        if (Content >= FilterCapacity) {
            Out += MaskOversizeItem(Item, Separated, Field);
        } else if (!Item.empty()) {
            std::string Masked(Item.size(), '\0');
            int Removed = 0;
            const auto N = MaskAddressItem(Item.data(), static_cast<std::int32_t>(Item.size()), Field, Masked.data(),
                                           Removed);
            Out.append(Masked.data(), static_cast<std::size_t>(N));
        }
        Start = End;
    }
    if (Field.Removed && !Field.Kept && LineEndLength(Out) > 0 &&
        Message.EmptyFieldsFilled < THeaderFilter::EmptyFieldsMax) {
        Out.insert(Out.size() - LineEndLength(Out), EmptyFieldText);
        ++Message.EmptyFieldsFilled;
    }
    return Out;
}

// Masks Text as one message's headers, appending to Out; returns whether
// the empty line was found.
bool MaskBlock(std::string_view Text, bool HideSender, std::string& Out, TMessageState& Message)
{
    bool AfterLf = true;
    std::size_t Start = 0;
    while (Start < Text.size()) {
        const std::string_view Rest = Text.substr(Start);
        if (AfterLf && (Rest.substr(0, 1) == "\n" || Rest.substr(0, 2) == "\r\n")) {
            Out += Rest;
            return true;
        }
        if (const std::size_t Name = AddressNameLength(Rest, HideSender); Name != 0) {
            const std::size_t End = FieldEnd(Text, Start + Name);
            Out += Text.substr(Start, Name);
            Out += MaskBody(Text.substr(Start + Name, End - Start - Name), Message);
            Start = End;
            AfterLf = true;
            continue;
        }
        // Any other line: up to a LF, or a lone CR after which the next
        // byte starts a line again.
        std::size_t I = Start;
        while (I < Text.size() && Text[I] != '\n' && !(Text[I] == '\r' && I + 1 < Text.size() && Text[I + 1] != '\n'))
            ++I;
        if (I == Text.size())
            break;
        AfterLf = Text[I] == '\n';
        Out += Text.substr(Start, I + 1 - Start);
        Start = I + 1;
    }
    Out += Text.substr(Start);
    return false;
}

// --- an independent look for what must not be left ------------------------

int Hex(char C)
{
    if (C >= '0' && C <= '9')
        return C - '0';
    if (Lower(C) >= 'a' && Lower(C) <= 'f')
        return Lower(C) - 'a' + 10;
    return -1;
}

int Base64(char C)
{
    const std::string_view Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t At = Alphabet.find(C);
    return At == std::string_view::npos ? -1 : static_cast<int>(At);
}

std::string FromBase64(std::string_view Text)
{
    std::string Out;
    unsigned Bits = 0;
    int Count = 0;
    for (const char C : Text) {
        if (Base64(C) < 0)
            continue;
        Bits = (Bits << 6 | static_cast<unsigned>(Base64(C))) & 0xFFFFu;
        Count += 6;
        if (Count >= 8) {
            Count -= 8;
            Out += static_cast<char>((Bits >> Count) & 0xFF);
        }
    }
    return Out;
}

// UTF-7 to UTF-16BE.
std::string FromUtf7(std::string_view Text)
{
    std::string Out;
    for (std::size_t I = 0; I < Text.size(); ++I) {
        if (Text[I] != '+') {
            Out += '\0';
            Out += Text[I];
            continue;
        }
        std::size_t J = I + 1;
        while (J < Text.size() && Base64(Text[J]) >= 0)
            ++J;
        if (J == I + 1 && J < Text.size() && Text[J] == '-') {
            Out += std::string("\0+", 2);
        } else {
            const std::string Units = FromBase64(Text.substr(I + 1, J - I - 1));
            Out += Units.substr(0, Units.size() / 2 * 2);
        }
        I = J < Text.size() && Text[J] == '-' ? J : J - 1;
    }
    return Out;
}

struct TDecoded {
    std::string Narrow; // ASCII-compatible bytes
    std::string Wide;   // UTF-16 or UTF-32 bytes
};

bool NarrowHoldsAt(std::string_view T)
{
    return T.find('@') != std::string_view::npos || T.find("\xEF\xBC\xA0") != std::string_view::npos ||
           T.find("\xEF\xB9\xAB") != std::string_view::npos;
}

bool WideHoldsAt(std::string_view T)
{
    for (const std::string_view Pair : {std::string_view("\0@", 2), std::string_view("@\0", 2),
                                        std::string_view("\xFF\x20"), std::string_view("\x20\xFF"),
                                        std::string_view("\xFE\x6B"), std::string_view("\x6B\xFE")})
        if (T.find(Pair) != std::string_view::npos)
            return true;
    return false;
}

// Decodes the encoded word at I ("=?cs?E?text?="); returns its end, or I.
std::size_t DecodeWord(std::string_view T, std::size_t I, TDecoded& Out)
{
    if (T.substr(I, 2) != "=?")
        return I;
    const std::size_t Q1 = T.find('?', I + 2);
    if (Q1 == std::string_view::npos || Q1 == I + 2 || Q1 + 2 >= T.size() || T[Q1 + 2] != '?')
        return I;
    // A reader splits an address list at its separators before it decodes
    // anything, and takes a charset as one token.
    if (T.substr(I + 2, Q1 - I - 2).find_first_of(" \t\r\n,;:()<>\"[]\\") != std::string_view::npos)
        return I;
    const std::size_t Close = T.find("?=", Q1 + 3);
    const std::size_t TextEnd = Close == std::string_view::npos ? T.size() : Close;
    const std::string_view Text = T.substr(Q1 + 3, TextEnd - Q1 - 3);
    if (Text.find_first_of(" \t\r\n,;:") != std::string_view::npos)
        return I;
    std::string Charset;
    for (const char C : T.substr(I + 2, Q1 - I - 2))
        if (C != '-' && C != '_')
            Charset += Lower(C);
    std::string Bytes;
    if (Lower(T[Q1 + 1]) == 'b') {
        Bytes = FromBase64(Text);
    } else if (Lower(T[Q1 + 1]) == 'q') {
        for (std::size_t K = 0; K < Text.size(); ++K) {
            if (Text[K] == '=' && K + 2 < Text.size() && Hex(Text[K + 1]) >= 0 && Hex(Text[K + 2]) >= 0) {
                Bytes += static_cast<char>(Hex(Text[K + 1]) * 16 + Hex(Text[K + 2]));
                K += 2;
            } else {
                Bytes += Text[K] == '_' ? ' ' : Text[K];
            }
        }
    } else {
        return I;
    }
    const std::string Name = Charset.substr(0, Charset.find('*'));
    static const std::vector<std::string> Wide = {"utf16",   "utf16be", "utf16le",   "utf32",        "utf32be",
                                                  "utf32le", "ucs2",    "ucs4",      "unicode11",    "iso10646ucs2",
                                                  "iso10646ucs4"};
    if (Name == "utf7" || Name == "unicode11utf7") {
        Out.Narrow += Bytes;
        Out.Wide += FromUtf7(Bytes);
    } else if (std::find(Wide.begin(), Wide.end(), Name) != Wide.end()) {
        Out.Wide += Bytes;
    } else {
        Out.Narrow += Bytes;
    }
    return Close == std::string_view::npos ? T.size() : Close + 2;
}

// Whether any run of adjacent encoded words in Body decodes to an at sign.
bool EncodedRunHoldsAt(std::string_view Body)
{
    for (std::size_t I = 0; I < Body.size(); ++I) {
        TDecoded Run;
        std::size_t End = DecodeWord(Body, I, Run);
        if (End == I)
            continue;
        for (;;) {
            std::size_t Next = End;
            while (Next < Body.size() && std::string_view(" \t\r\n").find(Body[Next]) != std::string_view::npos)
                ++Next;
            const std::size_t After = DecodeWord(Body, Next, Run);
            if (After == Next)
                break;
            End = After;
        }
        if (NarrowHoldsAt(Run.Narrow) || WideHoldsAt(Run.Wide))
            return true;
    }
    return false;
}

} // namespace

TReferenceResult ReferenceMask(std::string_view Text, bool HideSender)
{
    TReferenceResult Result;
    TMessageState Message;
    Result.HeaderEnds = MaskBlock(Text, HideSender, Result.Server, Message) ? 1 : 0;
    Result.TooLong = Message.TooLong;
    return Result;
}

TReferenceResult ReferenceFeed(std::string_view Data, const std::vector<TReplyAt>& Replies, bool HideEnabled,
                               bool HideSender)
{
    TReferenceResult Result;
    std::size_t Done = 0;
    for (std::size_t I = 0; I < Replies.size(); ++I) {
        if (Replies[I].Reply != TReply::Go || !HideEnabled)
            continue;
        const std::size_t From = std::clamp(Replies[I].ClientOffset, Done, Data.size());
        const std::size_t To = I + 1 < Replies.size() ? std::clamp(Replies[I + 1].ClientOffset, From, Data.size())
                                                      : Data.size();
        Result.Server += Data.substr(Done, From - Done);
        TMessageState Message;
        if (MaskBlock(Data.substr(From, To - From), HideSender, Result.Server, Message))
            ++Result.HeaderEnds;
        Result.TooLong = Result.TooLong || Message.TooLong;
        Done = To;
    }
    Result.Server += Data.substr(Done);
    return Result;
}

std::vector<std::string> AddressFragmentsLeft(std::string_view Masked, bool HideSender)
{
    std::vector<std::string> Faults;
    bool AfterLf = true;
    for (std::size_t Start = 0; Start < Masked.size();) {
        const std::string_view Rest = Masked.substr(Start);
        if (AfterLf && (Rest.substr(0, 1) == "\n" || Rest.substr(0, 2) == "\r\n"))
            break;
        if (const std::size_t Name = AddressNameLength(Rest, HideSender); Name != 0) {
            const std::size_t End = FieldEnd(Masked, Start + Name);
            const std::string_view Body = Masked.substr(Start + Name, End - Start - Name);
            const std::string Where = " in the field at byte " + std::to_string(Start);
            if (Body.find('@') != std::string_view::npos)
                Faults.push_back("an \"@\" left" + Where);
            if (EncodedRunHoldsAt(Body))
                Faults.push_back("encoded words that spell an at sign left" + Where);
            Start = End;
            AfterLf = true;
            continue;
        }
        std::size_t I = Start;
        while (I < Masked.size() && Masked[I] != '\n' &&
               !(Masked[I] == '\r' && I + 1 < Masked.size() && Masked[I + 1] != '\n'))
            ++I;
        if (I == Masked.size())
            break;
        AfterLf = Masked[I] == '\n';
        Start = I + 1;
    }
    return Faults;
}

} // namespace filtertest
