#include "tests/filter/reference_filter.h"

#include "relay/header_filter.h"

#include <algorithm>

namespace filtertest {
namespace {

bool Blank(char C) { return static_cast<unsigned char>(C) <= 32; }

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

// Length of the address field name the text starts with, or 0: "To" and
// "Cc" with white space and a colon after them, "Bcc" and "From" alone.
std::size_t AddressNameLength(std::string_view Text, bool HideSender)
{
    for (std::string_view Name : {"to", "cc"}) {
        if (!StartsWithName(Text, Name))
            continue;
        std::size_t I = Name.size();
        while (I < Text.size() && Wsp(Text[I]))
            ++I;
        return I < Text.size() && Text[I] == ':' ? I + 1 : 0;
    }
    if (StartsWithName(Text, "bcc"))
        return 3;
    if (HideSender && StartsWithName(Text, "from"))
        return 4;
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

// An item held whole and too long: deleted from its first held byte to its
// end, keeping its separator and, where its first held line stays, the
// field's last line end.
void MaskOversizeItem(std::string_view Item, bool Separated, std::size_t HeldStart, bool Safe,
                      std::vector<bool>& Kept, std::size_t Base)
{
    const std::size_t End = Item.size() - (Separated ? 1 : 0);
    std::size_t KeepFrom = End;
    if (!Separated && Safe && End > HeldStart && Item[End - 1] == '\n')
        KeepFrom = End >= 2 && Item[End - 2] == '\r' && End - 2 >= HeldStart ? End - 2 : End - 1;
    for (std::size_t I = HeldStart; I < KeepFrom; ++I)
        Kept[Base + I] = false;
}

void MaskBody(std::string_view Body, std::vector<bool>& Kept, std::size_t Base, bool& TooLong)
{
    std::size_t Start = 0;
    for (const auto& [End, Separated] : ItemEnds(Body)) {
        const std::string_view Item = Body.substr(Start, End - Start);
        // White space opening the item on a line that stays is released
        // at once; the rest is held.
        std::size_t Held = 0;
        bool Safe = true;
        const std::size_t Content = Item.size() - (Separated ? 1 : 0);
        while (Held < Content && Safe && Blank(Item[Held])) {
            Safe = Item[Held] != '\n';
            ++Held;
        }
        // Near the limit, whether the item is judged too long depends on
        // the byte after it (a CR that may start the empty line).
        if (Content - Held + 2 >= FilterCapacity)
            TooLong = true;
        if (Content - Held >= FilterCapacity) {
            MaskOversizeItem(Item, Separated, Held, Safe, Kept, Base + Start);
        } else if (!Item.empty()) {
            std::vector<unsigned char> Marks(Item.size());
            MarkAddressText(Item.data(), static_cast<std::int32_t>(Item.size()), false, Marks.data());
            for (std::size_t I = 0; I < Item.size(); ++I)
                Kept[Base + Start + I] = Kept[Base + Start + I] && Marks[I] != 0;
        }
        Start = End;
    }
}

// Marks Text[0, size) as masked headers; returns whether the empty line
// was found.
bool MaskBlock(std::string_view Text, bool HideSender, std::vector<bool>& Kept, std::vector<std::uint8_t>& Role,
               std::size_t Base, bool& TooLong)
{
    bool AfterLf = true;
    for (std::size_t Start = 0; Start < Text.size();) {
        const std::string_view Rest = Text.substr(Start);
        if (AfterLf && (Rest.substr(0, 1) == "\n" || Rest.substr(0, 2) == "\r\n"))
            return true;
        if (const std::size_t Name = AddressNameLength(Rest, HideSender); Name != 0) {
            const std::size_t End = FieldEnd(Text, Start + Name);
            std::fill(Role.begin() + static_cast<std::ptrdiff_t>(Base + Start),
                      Role.begin() + static_cast<std::ptrdiff_t>(Base + Start + Name), std::uint8_t{1});
            std::fill(Role.begin() + static_cast<std::ptrdiff_t>(Base + Start + Name),
                      Role.begin() + static_cast<std::ptrdiff_t>(Base + End), std::uint8_t{2});
            MaskBody(Text.substr(Start + Name, End - Start - Name), Kept, Base + Start + Name, TooLong);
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
        Start = I + 1;
    }
    return false;
}

TReferenceResult Collect(std::string_view Data, std::vector<bool> Kept, std::vector<std::uint8_t> Role,
                         std::size_t HeaderEnds, bool TooLong)
{
    TReferenceResult Result;
    for (std::size_t I = 0; I < Data.size(); ++I)
        if (Kept[I])
            Result.Server += Data[I];
    Result.Kept = std::move(Kept);
    Result.Role = std::move(Role);
    Result.HeaderEnds = HeaderEnds;
    Result.TooLong = TooLong;
    return Result;
}

} // namespace

TReferenceResult ReferenceMask(std::string_view Text, bool HideSender)
{
    std::vector<bool> Kept(Text.size(), true);
    std::vector<std::uint8_t> Role(Text.size(), 0);
    bool TooLong = false;
    const bool Ended = MaskBlock(Text, HideSender, Kept, Role, 0, TooLong);
    return Collect(Text, std::move(Kept), std::move(Role), Ended ? 1 : 0, TooLong);
}

TReferenceResult ReferenceFeed(std::string_view Data, const std::vector<TReplyAt>& Replies, bool HideEnabled,
                               bool HideSender)
{
    std::vector<bool> Kept(Data.size(), true);
    std::vector<std::uint8_t> Role(Data.size(), 0);
    std::size_t HeaderEnds = 0;
    bool TooLong = false;
    for (std::size_t I = 0; I < Replies.size(); ++I) {
        if (Replies[I].Reply != TReply::Go || !HideEnabled)
            continue;
        const std::size_t From = std::min(Replies[I].ClientOffset, Data.size());
        const std::size_t To = I + 1 < Replies.size() ? Replies[I + 1].ClientOffset : Data.size();
        if (MaskBlock(Data.substr(From, std::max(To, From) - From), HideSender, Kept, Role, From, TooLong))
            ++HeaderEnds;
    }
    return Collect(Data, std::move(Kept), std::move(Role), HeaderEnds, TooLong);
}

std::vector<std::string> CheckDeletions(std::string_view Data, const TReferenceResult& Model)
{
    std::vector<std::string> Faults;
    for (std::size_t I = 0; I < Data.size(); ++I) {
        const std::string Where = " at byte " + std::to_string(I);
        if (Model.Role[I] != 2 && !Model.Kept[I])
            Faults.push_back(Model.Role[I] == 1 ? "deleted part of a field name" + Where
                                                : "deleted outside an address field" + Where);
        if (Model.Role[I] == 2 && Data[I] == '@' && Model.Kept[I])
            Faults.push_back("kept an \"@\" of an address field" + Where);
    }
    return Faults;
}

} // namespace filtertest
