#include "tests/filter/reference_filter.h"

#include <algorithm>

namespace filtertest {
namespace {

bool Blank(char C) { return static_cast<signed char>(C) <= 32; }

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

// Length of the address field name the line starts with, or 0.
std::size_t AddressNameLength(std::string_view Line, bool HideSender)
{
    for (std::string_view Name : {"to:", "cc:", "bcc"})
        if (StartsWithName(Line, Name))
            return Name.size();
    if (HideSender && StartsWithName(Line, "from"))
        return 4;
    return 0;
}

// Marks the deleted bytes of one address line; From is where the scan
// starts (after the field name, or 0 for a folded line).
void MaskAddressLine(std::string_view Line, std::size_t From, bool InName, std::vector<bool>& Kept,
                     std::size_t Base)
{
    auto IsToken = [&InName](char C) { return !Blank(C) && C != ',' && !(InName && C == ':'); };
    std::size_t I = From;
    while (I < Line.size()) {
        if (!IsToken(Line[I])) {
            if (InName && (Line[I] == ':' || Blank(Line[I])))
                InName = false;
            ++I;
            continue;
        }
        std::size_t End = I;
        while (End < Line.size() && IsToken(Line[End]))
            ++End;
        const std::string_view Token = Line.substr(I, End - I);
        const std::size_t At = Token.find('@');
        if (At != std::string_view::npos) {
            // Whole-buffer pieces of a long token go out before its "@" is
            // seen; deletion starts with the piece that holds it.
            const std::size_t KeptHead = At / FilterCapacity * FilterCapacity;
            std::fill(Kept.begin() + static_cast<std::ptrdiff_t>(Base + I + KeptHead),
                      Kept.begin() + static_cast<std::ptrdiff_t>(Base + End), false);
        }
        I = End;
    }
}

// Marks Text[0, size) as masked headers; returns whether the empty line
// was found.
bool MaskBlock(std::string_view Text, bool HideSender, std::vector<bool>& Kept, std::size_t Base)
{
    bool InAddress = false;
    for (std::size_t Start = 0; Start < Text.size();) {
        const std::size_t Crlf = Text.find("\r\n", Start);
        const std::size_t End = Crlf == std::string_view::npos ? Text.size() : Crlf + 2;
        const std::string_view Line = Text.substr(Start, End - Start);
        if (Line.substr(0, 2) == "\r\n")
            return true;
        const bool Folded = InAddress && (Line[0] == ' ' || Line[0] == '\t');
        if (Folded) {
            MaskAddressLine(Line, 0, false, Kept, Base + Start);
        } else if (const std::size_t Name = AddressNameLength(Line, HideSender); Name != 0) {
            InAddress = true;
            MaskAddressLine(Line, Name, Line[Name - 1] != ':', Kept, Base + Start);
        } else {
            InAddress = false;
        }
        Start = End;
    }
    return false;
}

TReferenceResult Collect(std::string_view Data, std::vector<bool> Kept, std::size_t HeaderEnds)
{
    TReferenceResult Result;
    for (std::size_t I = 0; I < Data.size(); ++I)
        if (Kept[I])
            Result.Server += Data[I];
    Result.Kept = std::move(Kept);
    Result.HeaderEnds = HeaderEnds;
    return Result;
}

} // namespace

TReferenceResult ReferenceMask(std::string_view Text, bool HideSender)
{
    std::vector<bool> Kept(Text.size(), true);
    const bool Ended = MaskBlock(Text, HideSender, Kept, 0);
    return Collect(Text, std::move(Kept), Ended ? 1 : 0);
}

TReferenceResult ReferenceFeed(std::string_view Data, const std::vector<TReplyAt>& Replies,
                               bool HideEnabled, bool HideSender)
{
    std::vector<bool> Kept(Data.size(), true);
    std::size_t HeaderEnds = 0;
    for (std::size_t I = 0; I < Replies.size(); ++I) {
        if (Replies[I].Reply != TReply::Go || !HideEnabled)
            continue;
        const std::size_t From = std::min(Replies[I].ClientOffset, Data.size());
        const std::size_t To = I + 1 < Replies.size() ? Replies[I + 1].ClientOffset : Data.size();
        if (MaskBlock(Data.substr(From, std::max(To, From) - From), HideSender, Kept, From))
            ++HeaderEnds;
    }
    return Collect(Data, std::move(Kept), HeaderEnds);
}

std::vector<std::string> CheckDeletions(std::string_view Data, const std::vector<bool>& Kept,
                                        const std::vector<TReplyAt>& Replies)
{
    std::vector<std::string> Faults;
    auto IsReplyAt = [&Replies](std::size_t Offset) {
        return std::any_of(Replies.begin(), Replies.end(),
                           [Offset](const TReplyAt& R) { return R.ClientOffset == Offset; });
    };
    std::size_t LineStart = 0;
    for (std::size_t I = 0; I < Data.size();) {
        if (I >= 2 && Data[I - 2] == '\r' && Data[I - 1] == '\n')
            LineStart = I;
        if (IsReplyAt(I))
            LineStart = I;
        if (Kept[I]) {
            ++I;
            continue;
        }
        std::size_t End = I;
        while (End < Data.size() && !Kept[End])
            ++End;
        const std::string_view Run = Data.substr(I, End - I);
        const std::string Where = " at byte " + std::to_string(I);
        if (std::any_of(Run.begin(), Run.end(), [](char C) { return Blank(C) || C == ','; }))
            Faults.push_back("deleted a blank or comma" + Where);
        if (Run.find('@') == std::string_view::npos)
            Faults.push_back("deleted a run without \"@\"" + Where);
        if (End < Data.size() && !Blank(Data[End]) && Data[End] != ',' && Data[End] != ':' &&
            !IsReplyAt(End))
            Faults.push_back("deleted part of a token, not its end" + Where);
        const bool Folded = Data[LineStart] == ' ' || Data[LineStart] == '\t';
        if (I == LineStart || (!Folded && I < LineStart + 3))
            Faults.push_back("deleted from the start of a line" + Where);
        I = End;
    }
    return Faults;
}

} // namespace filtertest
