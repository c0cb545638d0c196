// What the recipients' own software makes of a masked header: Python's
// email package (policy.default) must read every masked address field as
// naming no mailbox, without a defect, with the display names still there;
// and mutt's group-reply to a message that went through the relay must
// add no recipient.

#include "tests/filter/filter_record.h"
#include "relay/header_filter.h"
#include "relay/relay.h"
#include "tests/e2e/mail_tools.h"
#include "tests/e2e/masking_relay.h"
#include "tests/support/loop.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using e2e::MaskingRelay;

// Skips (or, under CI, fails) when a program the test needs is missing.
#define REQUIRE_TOOL(Name, Package)                                                                                 \
    do {                                                                                                            \
        if (e2e::FindTool(Name).empty()) {                                                                          \
            const std::string Why = std::string(Name) + " is not installed (package " Package ")";                  \
            if (e2e::UnderCI())                                                                                     \
                FAIL() << Why;                                                                                      \
            GTEST_SKIP() << Why;                                                                                    \
        }                                                                                                           \
    } while (false)

// A message's text through the header filter as the message scan runs it,
// in reads of at most the buffer's room.
std::string Masked(const std::string& Message, bool HideSender)
{
    // The record passes through the same receive, filter and send steps as in the message scan;
    // after each read only what has been released for sending (SendLimit bytes) is taken out.
    auto D = std::make_unique<TFilterRecord>();
    BeginHeaderFilter(D->HeaderFilter, HeaderFilterBuffer(*D), 1);
    std::string Out;
    for (std::size_t Read = 0; Read < Message.size();) {
        // Each read is at most the room the record has left, so a long message arrives in several
        // pieces, as it would from a socket.
        const auto N = std::min(static_cast<std::size_t>(ReceiveRoom(*D)), Message.size() - Read);
        std::memcpy(ReceiveArea(*D), Message.data() + Read, N);
        Read += N;
        CommitReceived(*D, static_cast<std::int32_t>(N));
        // While the filter is active, the header is masked as far as it has arrived; once the
        // filter is no longer active, each new read is released unchanged.
        if (D->HeaderFilter.Active)
            MaskHeaders(D->HeaderFilter, HeaderFilterBuffer(*D), D->Count, HideSender, {});
        else
            ReleaseForSending(*D);
        Out.append(D->Buffer, static_cast<std::size_t>(D->SendLimit));
        // Removing the sent bytes frees the room that the next read needs; without it ReceiveRoom
        // would shrink with every turn.
        ConsumeSent(*D, D->SendLimit);
    }
    // A message whose header never ended leaves the filter active; finishing it handles what the
    // filter still held.
    if (D->HeaderFilter.Active)
        FinishHeaderFilter(D->HeaderFilter, HeaderFilterBuffer(*D), D->Count);
    // The Count bytes left in the buffer are the tail never released during the loop.
    Out.append(D->Buffer, static_cast<std::size_t>(D->Count));
    return Out;
}

// Reads each file given with email.policy.default and prints, per file, one
// line of JSON: for every address field, the addresses it names, the names
// of its groups, its defects, or the error its parsing raised.
constexpr char ReaderScript[] = R"PY(
import email, email.policy, json, sys
FIELDS = ['to', 'cc', 'bcc', 'from', 'resent-to', 'resent-cc', 'resent-bcc', 'resent-from']
for path in sys.argv[1:]:
    with open(path, 'rb') as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    fields = []
    for name in FIELDS:
        for i in range(len(msg.get_all(name, []))):
            entry = {'name': name}
            try:
                header = msg.get_all(name)[i]
                entry['addresses'] = [a.addr_spec for a in header.addresses]
                entry['groups'] = [g.display_name for g in header.groups if g.display_name is not None]
                entry['defects'] = [type(d).__name__ + ': ' + str(d) for d in header.defects]
            except Exception as e:
                entry['error'] = type(e).__name__ + ': ' + str(e)
            fields.append(entry)
    print(json.dumps({'path': path, 'fields': fields}))
)PY";

// One address field as the script reported it; Error is empty when parsing succeeded, since the
// script sets "error" only in its except branch and a missing key reads as an empty string.
struct TFieldRead {
    std::vector<std::string> Addresses;
    std::vector<std::string> Groups;
    std::vector<std::string> Defects;
    std::string Error;
};

// A missing key or a value that is not an array gives an empty list; an item that is not a string
// becomes an empty string.
std::vector<std::string> Strings(const QJsonValue& Value)
{
    std::vector<std::string> List;
    for (const QJsonValue& Item : Value.toArray())
        List.push_back(Item.toString().toStdString());
    return List;
}

std::string Joined(const std::vector<std::string>& Parts)
{
    // Parts are separated by " | ", so {"a", "b"} gives "a | b"; no parts give an empty text.
    std::string Text;
    for (const std::string& Part : Parts)
        Text += (Text.empty() ? "" : " | ") + Part;
    return Text;
}

// Writes Text to the file Name in Dir and returns the file's path.
QString WriteFile(const QTemporaryDir& Dir, const std::string& Name, const std::string& Text)
{
    const QString Path = Dir.filePath(QString::fromStdString(Name));
    QFile File(Path);
    // A file that cannot be opened is not reported: its path is still returned, and the reader
    // later meets a missing or empty file.
    if (File.open(QIODevice::WriteOnly))
        File.write(Text.data(), static_cast<qint64>(Text.size()));
    return Path;
}

// Runs the reader script once over many messages and keeps its per-field results, indexed by the
// file path Python printed for each message.
class ReaderRun {
public:
    // Writes the messages to files and has Python read them; false (with
    // Failure set) when Python does not run to its end within the time.
    bool Read(const std::vector<std::string>& Messages)
    {
        if (!FDir.isValid())
            return Fail("no temporary directory");
        // The script comes first among the arguments, so Python runs it and sees the message files
        // as sys.argv[1:].
        QStringList Arguments{WriteFile(FDir, "read.py", ReaderScript)};
        for (std::size_t I = 0; I < Messages.size(); ++I)
            Arguments << WriteFile(FDir, "message-" + std::to_string(I) + ".eml", Messages[I]);
        QProcess Python;
        // Standard error stays apart from standard output, so the output holds only JSON lines and
        // the error text can be shown on failure.
        Python.start(QString::fromStdString(e2e::FindTool("python3")), Arguments);
        if (!Python.waitForFinished(60000)) {
            // The process is stopped before returning so the QProcess is not destroyed while its
            // program still runs.
            e2e::StopProcess(Python);
            return Fail("python3 did not finish within 60 s");
        }
        const std::string Errors = Python.readAllStandardError().toStdString();
        if (Python.exitStatus() != QProcess::NormalExit || Python.exitCode() != 0)
            return Fail("python3 failed: " + Errors);
        // Each non-empty line is one file's JSON object; a line that is not valid JSON gives an
        // empty object and so an entry under an empty path.
        for (const QByteArray& Line : Python.readAllStandardOutput().split('\n')) {
            if (Line.trimmed().isEmpty())
                continue;
            const QJsonObject Result = QJsonDocument::fromJson(Line).object();
            const std::string Path = Result["path"].toString().toStdString();
            // operator[] creates the entry; fields are appended in the script's order, which is
            // FIELDS order and then order of occurrence, not the order in the header.
            auto& Fields = FResults[Path];
            for (const QJsonValue& Value : Result["fields"].toArray()) {
                const QJsonObject Field = Value.toObject();
                TFieldRead Read;
                Read.Addresses = Strings(Field["addresses"]);
                Read.Groups = Strings(Field["groups"]);
                Read.Defects = Strings(Field["defects"]);
                Read.Error = Field["error"].toString().toStdString();
                Fields.emplace_back(Field["name"].toString().toStdString(), Read);
            }
        }
        return true;
    }

    // The address fields of message Index as Python read them, by name.
    const std::vector<std::pair<std::string, TFieldRead>>& Fields(std::size_t Index)
    {
        // Rebuilds the same path Read() handed to Python, which the script echoes back as "path";
        // an index Python never reported yields an empty list, inserted by operator[].
        return FResults[FDir.filePath(QString::fromStdString("message-" + std::to_string(Index) + ".eml"))
                            .toStdString()];
    }

    std::string Failure;

private:
    bool Fail(std::string Why)
    {
        Failure = std::move(Why);
        return false;
    }

    QTemporaryDir FDir;
    std::map<std::string, std::vector<std::pair<std::string, TFieldRead>>> FResults;
};

// The names each masked field must still show, as Python decodes them.
struct TReaderCase {
    // Also becomes the message's Subject line.
    const char* Name;
    std::string Fields; // header lines, each with its CR LF
    // Keyed by the lowercase field name the script uses; each set holds the group display names
    // that must appear among that field's groups, and the test demands exactly one read field per
    // key.
    std::map<std::string, std::set<std::string>> Names;
};

std::string CrowdedTo(int Count)
{
    std::string Field = "To: ";
    for (int I = 0; I < Count; ++I)
        Field += (I ? ",\r\n\t" : "") + std::string("\"Person ") + std::to_string(I) + "\" <person" +
                 std::to_string(I) + "@example.org>";
    return Field + "\r\n";
}

std::set<std::string> CrowdedNames(int Count)
{
    std::set<std::string> Names;
    // The names CrowdedTo writes, "Person 0" up to "Person Count-1", each expected to survive the
    // masking.
    for (int I = 0; I < Count; ++I)
        Names.insert("Person " + std::to_string(I));
    return Names;
}

std::vector<TReaderCase> ReaderCases()
{
    using namespace std::string_literals;
    // Where no item of a field had a display name, the expected group is "undisclosed-recipients";
    // otherwise the set lists the names that must survive, and a name left out of it, such as the
    // first item of AddressSpelledAcrossEncodedWords, is one the masking is expected to drop. The
    // ControlBytes case splits "\x1f" "b" into two literals because a hex escape takes every
    // following hex digit, so \x1fb would be one character.
    return {
        {"NamesAndABareAddress", "To: Ann <ann@x.org>, \"Roe, Carl\" <carl@y.org>, bob@z.org\r\n",
         {{"to", {"Ann", "Roe, Carl"}}}},
        {"LastItemWithoutAName", "To: Ann <a@x.org>, b@y.org\r\n", {{"to", {"Ann"}}}},
        {"EveryItemWithoutAName", "Cc: a@b.example, c@d.example\r\n", {{"cc", {"undisclosed-recipients"}}}},
        {"FoldedField", "To: Ann <ann@x.org>,\r\n bob@y.org,\r\n Carl <c@z.org>\r\n", {{"to", {"Ann", "Carl"}}}},
        {"FoldInsideNames", "To: Ann\r\n Smith <a@b.example>,\r\n\t\"Roe,\r\n Carl\" <c@d.example>\r\n",
         {{"to", {"Ann Smith", "Roe, Carl"}}}},
        {"EncodedNames",
         "Cc: =?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <j@x.org>,\r\n\t=?ISO-8859-1?Q?Jos=E9?= <jo@y.org>\r\n",
         {{"cc", {"J\xC3\xBCrgen M\xC3\xBCller", "Jos\xC3\xA9"}}}},
        {"AddressSpelledAcrossEncodedWords",
         "To: =?utf-8?Q?J=C3=BCrgen_M=C3=BCller-L=C3=BCdenscheidt_=28juergen=2Emuelle?=\r\n"
         " =?utf-8?Q?r=40firma-lang=2Eexample=29?= <j@firma-lang.example>, Ann <a@b.example>\r\n",
         {{"to", {"Ann"}}}},
        {"SplitEncodedWordsAlone", "To: =?UTF-8?Q?ann.ewq?= =?UTF-8?Q?=40ewq.org?= <x@ewq.org>\r\n",
         {{"to", {"undisclosed-recipients"}}}},
        {"Utf7AndFullWidthAt",
         "Bcc: =?UTF-7?Q?ann.u7+AEA-u7.org?= <a@u7.org>, =?UTF-8?B?YW5u77ygeC5vcmc=?= <c@d.example>,\r\n"
         " Bo <b@c.example>\r\n",
         {{"bcc", {"Bo"}}}},
        {"ControlBytesInsideAddresses", "To: <ann.vt\x0bx@y.org>, Ann <ann\x1f" "b@c.example>\r\n"s,
         {{"to", {"Ann"}}}},
        {"NameHoldingAnAtAndCommentsBeside",
         "To: \"a@b\" <c@d.example>, Ann (work) <a@x.org>, \"Doe, Jane\" <jane@z.org> (home)\r\n",
         {{"to", {"Ann", "Doe, Jane"}}}},
        {"SemicolonsForCommas", "To: Ann <a@b.example>; c@d.example; Bob <e@f.example>\r\n",
         {{"to", {"Ann", "Bob"}}}},
        {"NameOnlyAsAComment", "To: ann@x.org (Ann), Bob <b@y.org>\r\n", {{"to", {"Bob"}}}},
        {"ExistingGroups", "To: Team: Ann <a@x.org>, b@y.org;, Dan <d@w.org>\r\nCc: undisclosed-recipients:;\r\n",
         {{"to", {"Team", "Dan"}}, {"cc", {"undisclosed-recipients"}}}},
        {"ResentFields",
         "Resent-From: Me <me@x.org>\r\nResent-To: Ann <a@b.example>\r\nResent-Cc: c@d.example\r\n"
         "Resent-Bcc: Team: x@y.example;\r\n",
         {{"resent-from", {"Me"}}, {"resent-to", {"Ann"}}, {"resent-cc", {"undisclosed-recipients"}},
          {"resent-bcc", {"Team"}}}},
        {"SenderWithSenderMasking", "From: \"Me Myself\" <me@x.org>\r\nTo: t@x.org\r\n",
         {{"from", {"Me Myself"}}, {"to", {"undisclosed-recipients"}}}},
        {"ManyRecipients", CrowdedTo(40), {{"to", CrowdedNames(40)}}},
    };
}

TEST(RecipientsSoftware, PythonReadsEveryMaskedFieldAsNamingNoOneWithoutDefects)
{
    // Skips, or fails under CI, when python3 is not found, since ReaderRun runs it through
    // FindTool.
    REQUIRE_TOOL("python3", "python3");
    const auto Cases = ReaderCases();
    std::vector<std::string> Messages;
    // Each case becomes a whole message, its name as Subject, its fields, a Message-ID and a
    // one-line body, masked with sender masking on, which SenderWithSenderMasking relies on.
    for (const TReaderCase& Case : Cases)
        Messages.push_back(Masked("Subject: " + std::string(Case.Name) + "\r\n" + Case.Fields +
                                      "Message-ID: <1@x.org>\r\n\r\nbody\r\n",
                                  true));
    ReaderRun Reader;
    ASSERT_TRUE(Reader.Read(Messages)) << Reader.Failure;
    for (std::size_t I = 0; I < Cases.size(); ++I) {
        SCOPED_TRACE(Cases[I].Name);
        // The header is everything before the first empty line; it is printed with each failure to
        // show what Python was given.
        const std::string Header = Messages[I].substr(0, Messages[I].find("\r\n\r\n"));
        const auto& Fields = Reader.Fields(I);
        // Since each case names each field once, equal counts mean no masked field was lost or
        // added.
        EXPECT_EQ(Fields.size(), Cases[I].Names.size()) << Header;
        for (const auto& [Name, Read] : Fields) {
            SCOPED_TRACE(Name);
            EXPECT_EQ(Read.Error, "") << Header;
            // No mailbox may remain: a masked field must name no one, only groups.
            EXPECT_TRUE(Read.Addresses.empty()) << Joined(Read.Addresses) << "\n" << Header;
            EXPECT_TRUE(Read.Defects.empty()) << Joined(Read.Defects) << "\n" << Header;
            const auto Wanted = Cases[I].Names.find(Name);
            // An unexpected field name stops the test here, since there are no expected names to
            // look up for it.
            ASSERT_NE(Wanted, Cases[I].Names.end());
            // Extra groups are allowed; only each expected name must be present exactly once.
            const std::set<std::string> Groups(Read.Groups.begin(), Read.Groups.end());
            for (const std::string& Expected : Wanted->second)
                EXPECT_TRUE(Groups.count(Expected) == 1) << "\"" << Expected << "\" not readable: " << Joined(Read.Groups)
                                                         << "\n" << Header;
        }
    }
}

// --- mutt's group-reply -----------------------------------------------------

const std::string GroupReplyMessage = "From: Me <me@x.org>\r\n"
                                      "To: Ann <ann@x.org>, \"Roe, Carl\" <carl@y.org>, bob@z.org\r\n"
                                      "Cc: =?UTF-8?Q?J=C3=BCrgen?= <j@w.org>,\r\n"
                                      " =?UTF-8?Q?dora?= =?UTF-8?Q?=40v.org?= <dora@v.org>\r\n"
                                      "Subject: lunch\r\n"
                                      "Message-ID: <lunch.1@x.org>\r\n"
                                      "Date: Thu, 17 Dec 2026 10:00:00 +0000\r\n"
                                      "\r\n"
                                      "See you at noon.\r\n";

// mutt, in a terminal of its own (it needs one), group-replies to the one
// message of a mailbox and "sends" the reply through a stand-in for
// sendmail that writes down the recipients it is given.
class GroupReply {
public:
    // Returns the reply's recipients, or sets Failure.
    std::set<std::string> To(const std::string& Message)
    {
        if (!FDir.isValid()) {
            Failure = "no temporary directory";
            return {};
        }
        // An mbox entry needs its "From " separator line and LF line ends; the added newline gives
        // the empty line that closes the entry.
        WriteFile(FDir, "mbox", "From me@x.org Thu Dec 17 10:00:00 2026\n" + WithLf(Message) + "\n");
        const QString Recipients = FDir.filePath("recipients");
        // A file from an earlier call is removed so that a reply never sent cannot be read as one.
        QFile::remove(Recipients);
        const QString Sendmail = WriteFile(FDir, "sendmail.sh", "#!/bin/sh\n"
                                                      "for a in \"$@\"; do case \"$a\" in -*) ;; *) echo \"$a\";; esac; done > " +
                                                          Recipients.toStdString() + ".part\ncat > /dev/null\nmv " +
                                                          Recipients.toStdString() + ".part " +
                                                          Recipients.toStdString() + "\n");
        // Owner read, write and execute let mutt, running as the same user, run the script.
        QFile::setPermissions(Sendmail, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // editor "true" leaves the draft as it is, fast_reply skips the prompts for recipients and
        // subject, and abort_unmodified=no keeps mutt from dropping the unchanged reply, so the
        // pushed keys send without any question.
        const QString Rc = WriteFile(FDir, "muttrc", "set sendmail=\"" + Sendmail.toStdString() +
                                               "\"\n"
                                               "set from=\"replier@replier.test\"\nset hostname=\"replier.test\"\n"
                                               "set use_domain=yes\nset fast_reply=yes\nset include=no\n"
                                               "set editor=\"true\"\nset copy=no\nset postpone=no\nset recall=no\n"
                                               "set quit=yes\nset wait_key=no\nset move=no\nset mbox_type=mbox\n"
                                               "set abort_unmodified=no\nset header_cache=\"\"\n"
                                               "set folder=\"" +
                                               FDir.path().toStdString() + "\"\n");
        // The pushed keys group-reply to the current message, send the result and quit; -n skips
        // the system configuration and -F names this one. The paths are single-quoted for the
        // shell that script runs.
        const QString Command = "mutt -n -F '" + Rc + "' -f '" + FDir.filePath("mbox") +
                                "' -e 'push <group-reply><send-message><quit>'";
        QProcess Terminal;
        QProcessEnvironment Environment = QProcessEnvironment::systemEnvironment();
        // HOME points at the temporary directory so no configuration of the user running the test
        // is read; TERM names a terminal type mutt knows.
        Environment.insert("TERM", "xterm");
        Environment.insert("HOME", FDir.path());
        Terminal.setProcessEnvironment(Environment);
        Terminal.setProcessChannelMode(QProcess::MergedChannels);
        // script runs the command in a pseudo-terminal: -q silences its own messages, -e passes on
        // the command's exit status, -c names the command, and the typescript goes to /dev/null.
        Terminal.start(QString::fromStdString(e2e::FindTool("script")), {"-qec", Command, "/dev/null"});
        const bool Ended = Terminal.waitForFinished(30000);
        // A mutt still running after 30 s is stopped; whether it sent a reply is still judged by
        // the recipients file.
        if (!Ended)
            e2e::StopProcess(Terminal);
        QFile File(Recipients);
        if (!File.open(QIODevice::ReadOnly)) {
            // Only the last 2000 bytes of terminal output are kept, the end of what mutt showed.
            Failure = std::string(Ended ? "mutt sent no reply" : "mutt did not finish within 30 s") + ": " +
                      Terminal.readAll().right(2000).toStdString();
            return {};
        }
        std::set<std::string> List;
        // Trimmed, non-empty lines go into a set, so order and duplicates do not matter.
        for (const QByteArray& Line : File.readAll().split('\n'))
            if (!Line.trimmed().isEmpty())
                List.insert(Line.trimmed().toStdString());
        return List;
    }

    std::string Failure;

private:
    static std::string WithLf(std::string Text)
    {
        // Erases the CR of each CR LF, searching from the start again each turn; a CR without an
        // LF after it stays.
        for (std::size_t At; (At = Text.find("\r\n")) != std::string::npos;)
            Text.erase(At, 1);
        return Text;
    }

    QTemporaryDir FDir;
};

// The same message goes once straight to the sink and once through the relay, told apart by the
// EHLO argument; mutt then group-replies to both stored copies.
TEST(RecipientsSoftware, MuttsGroupReplyToARelayedMessageAddsNoRecipient)
{
    REQUIRE_TOOL("mutt", "mutt");
    REQUIRE_TOOL("script", "bsdutils");
    REQUIRE_TOOL("swaks", "swaks");
    REQUIRE_TOOL("smtp-sink", "postfix");
    e2e::SmtpSink Sink(false);
    ASSERT_EQ(Sink.Failure(), "");
    MaskingRelay Relay(Sink.Port());
    ASSERT_TRUE(Relay.Relay.Hook.Active());

    QTemporaryDir Dir;
    ASSERT_TRUE(Dir.isValid());
    const QString DataFile = Dir.filePath("message.eml");
    QFile File(DataFile);
    ASSERT_TRUE(File.open(QIODevice::WriteOnly));
    File.write(GroupReplyMessage.data(), static_cast<qint64>(GroupReplyMessage.size()));
    File.close();
    std::map<std::string, e2e::SinkDump> Dumps;
    // "direct" goes to the sink's own port and "relayed" to the relay, which passes on to the same
    // sink.
    for (const auto& [Helo, Port] : {std::pair<std::string, int>{"direct", Sink.Port()}, {"relayed", Relay.Port()}}) {
        e2e::SwaksRun::Options Options;
        Options.Port = Port;
        Options.Helo = Helo;
        Options.From = "me@x.org";
        // The envelope lists every address of To and Cc, so both runs deliver to the same five
        // recipients.
        Options.To = "ann@x.org,carl@y.org,bob@z.org,j@w.org,dora@v.org";
        Options.DataFile = DataFile.toStdString();
        e2e::SwaksRun Run(Options);
        Run.Start();
        ASSERT_TRUE(testsupport::RunLoopUntil([&] { return Run.Finished(); }, 60s)) << "swaks did not finish";
        ASSERT_TRUE(Run.Succeeded()) << Run.Output();
        // Dumps[Helo] is created empty by operator[] and then filled by DumpFor.
        ASSERT_TRUE(Sink.DumpFor(Helo, Dumps[Helo])) << Helo;
    }

    // The same reply to the message as sent shows that the reply reaches
    // everyone named in it.
    GroupReply Direct;
    EXPECT_EQ(Direct.To(Dumps["direct"].Message),
              (std::set<std::string>{"me@x.org", "ann@x.org", "carl@y.org", "bob@z.org", "j@w.org", "dora@v.org"}))
        << Direct.Failure;
    // The log says what went: one line after the header's end.
    const auto End = std::find(Relay.Log.begin(), Relay.Log.end(), "Header end found");
    ASSERT_NE(End, Relay.Log.end());
    // Checks that a line follows before End[1] is read.
    ASSERT_NE(End + 1, Relay.Log.end());
    const std::string Summary = End[1];
    EXPECT_TRUE(e2e::StartsWith(Summary, "Message ")) << Summary;
    // Five addresses: the three of To and the two of Cc.
    EXPECT_NE(Summary.find(": removed 5 addresses (To 3, Cc 2)"), std::string::npos) << Summary;

    GroupReply Relayed;
    // The sender's address is still in the relayed copy, so the reply reaches the sender alone:
    // the masked To and Cc add no one.
    EXPECT_EQ(Relayed.To(Dumps["relayed"].Message), std::set<std::string>{"me@x.org"})
        << Relayed.Failure << "\n" << Dumps["relayed"].Message;
}

} // namespace
