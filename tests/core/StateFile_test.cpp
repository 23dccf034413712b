// state.xml: its layout, the round trip of every value, the loader's rules and the atomic save.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <filesystem>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "StateTestSupport.h"
#include "core/State.h"
#include "kivlib/kiv_text.h"
#include "support/SmallDisk.h"
#include "support/TestSupport.h"

using statetest::ChildNames;
using statetest::ChildText;
using statetest::LogCapture;
using statetest::ParseXml;
using statetest::StateXml;
using statetest::TempStore;
using testsupport::PathExists;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// This is the order in which Save writes the root's children. The empty-store test and the
// concurrent reader both compare a file's child names to it exactly.
const std::vector<std::string> kRootOrder = {
    "VideoFolders", "Authorized",   "FinishedConv",         "HttpPort",      "CacheFolder",
    "ExternalAccess", "LookupName", "UpnpEnabled",          "StartAtLogin",  "DoNotShowBonjourLink",
    "SDCorePercent", "HDCorePercent", "CCorePercent",       "ShowAllConversions"};

// Loads the text as state.xml into a fresh store.
struct LoadedStore : TempStore {
    // Writes the text as state.xml and only then calls Load, so each test states a file and
    // inspects what the store took from it. The loaded field keeps Load's result.
    explicit LoadedStore(const std::string& xml) {
        WriteFile(File(), xml);
        loaded = state->Load();
    }
    bool loaded = false;
};

// Flattens the shared folders into "alias=path" strings, in the order GetFolders gives them, so
// that two stores compare with one EXPECT_EQ.
std::list<std::wstring> FolderPaths(State& state) {
    std::list<FolderEntry> folders;
    state.GetFolders(folders);
    std::list<std::wstring> paths;
    for (const FolderEntry& f : folders) paths.push_back(f.Alias + L"=" + f.Path);
    return paths;
}

}  // namespace

// A store that was never loaded still saves a complete file: every root element is present, the
// three lists are empty and the scalars carry their defaults.
TEST(StateFile, EmptyStoreWritesEveryElementInOrder) {
    TempStore store;
    ASSERT_TRUE(store.state->Save());
    const xml_element root = ParseXml(ReadFile(store.File()));
    EXPECT_EQ("CalvoroState", root.name);
    EXPECT_EQ(kRootOrder, ChildNames(root));
    for (const char* list : {"VideoFolders", "Authorized", "FinishedConv"})
        EXPECT_TRUE(kiv_xml::find_child(root, list, true)->children.empty());
    EXPECT_EQ("8683", ChildText(root, "HttpPort"));
    // The cache folder is compared against what the store reports, not against a literal.
    EXPECT_EQ(kivm::ToUTF8Ex(store.state->GetCacheFolder()), ChildText(root, "CacheFolder"));
    EXPECT_EQ("0", ChildText(root, "ExternalAccess"));
    EXPECT_EQ("", ChildText(root, "LookupName"));
    EXPECT_EQ("1", ChildText(root, "UpnpEnabled"));
    EXPECT_EQ("0", ChildText(root, "StartAtLogin"));
    EXPECT_EQ("0", ChildText(root, "DoNotShowBonjourLink"));
    EXPECT_EQ("50", ChildText(root, "SDCorePercent"));
    EXPECT_EQ("100", ChildText(root, "HDCorePercent"));
    EXPECT_EQ("100", ChildText(root, "CCorePercent"));
    EXPECT_EQ("0", ChildText(root, "ShowAllConversions"));
    // Every value is element text; no child of the root carries attributes.
    for (const xml_element& child : root.children) EXPECT_TRUE(child.attributes.empty());
    // Save goes through state.xml.tmp, and after a successful save that name must be gone.
    EXPECT_FALSE(PathExists(store.File("state.xml.tmp"))) << "no temporary file stays behind";
}

// Sets every persisted value away from its default, saves, loads the file into a second store,
// then saves again and expects identical bytes.
TEST(StateFile, EveryValueSurvivesSaveAndLoad) {
    TempStore store;
    State& s = *store.state;
    // Holds the XML markup characters and the CDATA terminator "]]>", so that escaping on save and
    // unescaping on load are both exercised in paths, aliases and file names.
    const std::wstring odd = L"Filme \u00c4rger \u65e5\u672c <&>\"' ]]>";
    ASSERT_TRUE(s.AddFolder(FolderEntry{L"/m/" + odd, L"Alias " + odd}));
    ASSERT_TRUE(s.AddFolder(FolderEntry{L"/srv/plain", L"plain"}));
    for (const std::wstring& id : {std::wstring(L"dev-\u00e9"), std::wstring(L"<id&>")}) {
        // GetOrCreateSession makes a session for each device id, and AuthorizeClient on its
        // SessionId marks that id as authorised. The loaded store is later asked about the same
        // ids.
        ASSERT_TRUE(s.AuthorizeClient(s.GetOrCreateSession(L"n", id).SessionId));
    }
    FinishedConversion big;
    big.FilePath = s.GetCacheFolder() + L"/offline/" + odd + L".mp4";
    big.ClientIdentifier = L"client \u00fc\t";
    big.SrcVirtualPath = "Alias/\xc3\xa4 & <b>.mkv";
    big.DstVirtualPath = "offline/\r\nodd\t.mp4";
    // (5 << 30) + 7 is 5368709127, which does not fit in 32 bits, so a 32-bit parse would lose it.
    big.TotalBytes = (5ULL << 30) + 7;  // above 4 GiB
    s.AddFinishedConversion(big);
    FinishedConversion huge;
    // The largest uint64_t, 18446744073709551615, tests the top of the TotalBytes range.
    huge.TotalBytes = UINT64_MAX;
    s.AddFinishedConversion(huge);
    s.SetHttpPort(9123);
    s.SetCacheFolder(s.GetDataFolder() + L"/\u00e4 cache");
    s.SetExternalAccess(true);
    s.SetLookupName(L"key <&> \u00df");
    s.SetUpnpEnabled(false);
    s.SetStartAtLogin(true);
    s.SetDoNotShowBonjourLink(true);
    s.SetSDCorePercent(25);
    s.SetHDCorePercent(75);
    s.SetCCorePercent(33);
    s.SetShowAllConversions(true);
    ASSERT_TRUE(s.Save());
    const std::string first = ReadFile(store.File());

    // A store obtained through GetInstance for the same data folder reads back the file that s
    // just wrote.
    boost::shared_ptr<State> t = State::GetInstance(s.GetDataFolder());
    ASSERT_TRUE(t->Load());
    EXPECT_EQ(FolderPaths(s), FolderPaths(*t));
    EXPECT_TRUE(t->GetOrCreateSession(L"n", L"dev-\u00e9").Authorized);
    EXPECT_TRUE(t->GetOrCreateSession(L"n", L"<id&>").Authorized);
    const std::list<FinishedConversion> conversions = t->GetFinishedConversions();
    ASSERT_EQ(2u, conversions.size());
    EXPECT_EQ(big, conversions.front());
    // ClientIdentifier is checked on its own as well, so the test does not depend on whether
    // FinishedConversion's operator== compares it.
    EXPECT_EQ(big.ClientIdentifier, conversions.front().ClientIdentifier);
    EXPECT_EQ(UINT64_MAX, conversions.back().TotalBytes);
    EXPECT_EQ(9123u, t->GetHttpPort());
    EXPECT_EQ(s.GetDataFolder() + L"/\u00e4 cache", t->GetCacheFolder());
    EXPECT_TRUE(t->GetExternalAccess());
    EXPECT_EQ(L"key <&> \u00df", t->GetLookupName());
    EXPECT_FALSE(t->GetUpnpEnabled());
    EXPECT_TRUE(t->GetStartAtLogin());
    EXPECT_TRUE(t->GetDoNotShowBonjourLink());
    EXPECT_EQ(25u, t->GetSDCorePercent());
    EXPECT_EQ(75u, t->GetHDCorePercent());
    EXPECT_EQ(33u, t->GetCCorePercent());
    EXPECT_TRUE(t->GetShowAllConversions());

    ASSERT_TRUE(t->Save());
    // Equal bytes across two saves show that loading lost or changed nothing that Save writes.
    EXPECT_EQ(first, ReadFile(store.File())) << "save, load and save again give the same file";
}

// AddFinishedConversion is expected to replace what XML cannot hold at once, so the stored entry
// already equals what a later load returns.
TEST(StateFile, ClientTextsThatXmlCannotHoldAreStoredAsTheyWillReadBack) {
    TempStore store;
    FinishedConversion c;
    // The explicit length of 13 covers the whole literal, whose bytes do not form valid UTF-8.
    c.SrcVirtualPath = std::string("bad \xff\xfe utf8 \xc3", 13);
    // The length of 8 keeps the embedded NUL, which constructing from the bare literal would cut
    // off.
    c.DstVirtualPath = std::string("nul\0byte", 8);
    // Mixes a NUL, a lone surrogate 0xDFFF, control characters, U+FFFF and U+FFFE with the tab, CR
    // and LF that XML allows. The expected value below shows each forbidden one becoming U+FFFD.
    c.ClientIdentifier = std::wstring(L"id") + L'\0' + static_cast<wchar_t>(0xDFFF) + L"a\x01" L"b\x7f" +
                         static_cast<wchar_t>(0xFFFF) + static_cast<wchar_t>(0xFFFE) + L"\x1f\t\r\n";
    c.FilePath = L"/cache/offline/\x0b.mp4";
    store.state->AddFinishedConversion(c);
    const FinishedConversion stored = store.state->GetFinishedConversions().front();
    // Only validity is required of SrcVirtualPath, and only the loss of the NUL of DstVirtualPath;
    // their exact replacements are left open.
    EXPECT_TRUE(kivm::IsValidUtf8(stored.SrcVirtualPath));
    EXPECT_EQ(std::string::npos, stored.DstVirtualPath.find('\0'));
    // XML 1.0 carries tab, line feed, carriage return and U+007F, and nothing else below U+0020.
    EXPECT_EQ(L"id\uFFFD\uFFFDa\uFFFDb\x7f\uFFFD\uFFFD\uFFFD\t\r\n", stored.ClientIdentifier);
    EXPECT_EQ(L"/cache/offline/\uFFFD.mp4", stored.FilePath);
    ASSERT_TRUE(store.state->Save());
    // ParseXml is called only for the checks it makes on the saved text. The external lint must
    // then report nothing.
    ParseXml(ReadFile(store.File()));
    EXPECT_EQ("", testsupport::XmlLintComplaint(ReadFile(store.File())));

    boost::shared_ptr<State> t = State::GetInstance(store.state->GetDataFolder());
    ASSERT_TRUE(t->Load());
    const FinishedConversion back = t->GetFinishedConversions().front();
    // The reloaded entry equals the cleaned one, so the text stored in memory and the text read
    // from the file agree.
    EXPECT_EQ(stored, back);
    EXPECT_EQ(stored.ClientIdentifier, back.ClientIdentifier);
}

// A state.xml written before (or by hand) may hold characters XML 1.0 forbids, as references or raw;
// our parser reads them, and what is read and saved again is clean for any standard parser.
TEST(StateFile, AFileHoldingWhatXmlForbidsIsReadAndWrittenBackClean) {
    TempStore store;
    // The same text holds forbidden and allowed characters, both as character references and as
    // raw bytes. It goes into four different elements. The expected clean value shows U+007F kept
    // and each forbidden one turned into U+FFFD.
    const std::string bad = "a&#1;b&#x7f;c&#xFFFF;d\x02" "e\xEF\xBF\xBE";
    WriteFile(store.File(), "<?xml version=\"1.0\"?>\n<CalvoroState><Authorized><UniqueID>dev" + bad +
                                "</UniqueID></Authorized><FinishedConv><Entry><DstVirtualPath>/video/cache/offline/x" +
                                bad + "</DstVirtualPath><ClientIdentifier>" + bad +
                                "</ClientIdentifier><TotalBytes>5</TotalBytes></Entry></FinishedConv><LookupName>" +
                                bad + "</LookupName></CalvoroState>\n");
    // Proves that the fixture really is rejected by the external check, so the empty complaint
    // after Save shows that Save cleaned the text.
    ASSERT_NE("", testsupport::XmlLintComplaint(ReadFile(store.File()))) << "the fixture holds what XML forbids";
    ASSERT_TRUE(store.state->Load());
    const std::wstring clean = L"a\uFFFDb\x7f" L"c\uFFFDd\uFFFDe\uFFFD";
    EXPECT_EQ(clean, store.state->GetLookupName());
    const std::list<FinishedConversion> conversions = store.state->GetFinishedConversions();
    ASSERT_EQ(1u, conversions.size());
    EXPECT_EQ(clean, conversions.front().ClientIdentifier);
    EXPECT_EQ("/video/cache/offline/x" + kivm::ToUTF8Ex(clean), conversions.front().DstVirtualPath);
    // The authorised id is found by its cleaned form, so UniqueID is cleaned the same way as the
    // other texts.
    EXPECT_TRUE(store.state->GetOrCreateSession(L"n", L"dev" + clean).Authorized);

    ASSERT_TRUE(store.state->Save());
    const std::string saved = ReadFile(store.File());
    EXPECT_EQ("", testsupport::XmlLintComplaint(saved)) << saved;
    boost::shared_ptr<State> again = State::GetInstance(store.state->GetDataFolder());
    ASSERT_TRUE(again->Load());
    EXPECT_EQ(clean, again->GetLookupName());
    // A second load gives the same conversions, so text that is already clean passes through
    // unchanged.
    EXPECT_EQ(conversions, again->GetFinishedConversions());
}

// A path may hold bytes that are not UTF-8, which wide text carries as U+DC80..U+DCFF: the folder is
// made under its real name, and state.xml stays UTF-8 all the same (such a byte is stored as U+FFFD). A
// folder with such a path is not shared at all: stored as U+FFFD it would name a folder that is not there.
TEST(StateFile, PathBytesThatAreNotUtf8StillGiveAValidFile) {
    TempStore store;
    // The last name of this path contains a byte that is not UTF-8, and FromUTF8ExW carries that
    // byte into wide text.
    const std::string latin1 = store.dir.path() + "/caf\xE9";
    store.state->SetCacheFolder(kivm::FromUTF8ExW(latin1));
    // The folder exists under its real byte name, as the narrow path given to std::filesystem
    // shows.
    EXPECT_TRUE(std::filesystem::is_directory(latin1));
    ASSERT_TRUE(store.state->ShareFolder(L"/srv/plain"));
    LogCapture log;
    // ShareFolder refuses a path with such bytes and logs why, showing each bad byte as the UTF-8
    // form of U+FFFD.
    EXPECT_FALSE(store.state->ShareFolder(kivm::FromUTF8ExW(latin1 + "/\xC0 voir")));
    EXPECT_FALSE(store.state->AddFolder(FolderEntry{kivm::FromUTF8ExW(latin1), L"Cafe"}));
    // A NUL inside the path, kept by the explicit length of 13, is refused as well.
    EXPECT_FALSE(store.state->AddFolder(FolderEntry{std::wstring(L"/srv/nul\0here", 13), L"Nul"}));
    EXPECT_TRUE(log.Contains("Cannot share " + store.dir.path() + "/caf\xEF\xBF\xBD/\xEF\xBF\xBD voir: its name holds"))
        << log.Text();
    // FolderPathProblem gives an empty string for a usable path and an explanation otherwise.
    // Markup characters and non-ASCII letters are usable.
    EXPECT_NE("", State::FolderPathProblem(kivm::FromUTF8ExW(latin1)));
    EXPECT_EQ("", State::FolderPathProblem(L"/srv/Filme \u00c4rger <&>"));

    // No explicit Save has run; the file read here was written by the calls above.
    const std::string text = ReadFile(store.File());
    EXPECT_TRUE(kivm::IsValidUtf8(text)) << text;
    const xml_element root = ParseXml(text);
    EXPECT_EQ(store.dir.path() + "/caf\xEF\xBF\xBD", ChildText(root, "CacheFolder"));
    std::list<FolderEntry> folders;
    store.state->GetFolders(folders);
    ASSERT_EQ(1u, folders.size());
    // Only /srv/plain was shared; the three refused calls left the list unchanged.
    EXPECT_EQ(L"/srv/plain", folders.front().Path);
}

// Load does not check the root's name, and it reads whichever elements are present.
TEST(StateFile, LoadAcceptsAnyRootAndReadsWhatIsThere) {
    LoadedStore store(StateXml("<HttpPort>9001</HttpPort><LookupName>k</LookupName>", "SomethingElse"));
    EXPECT_TRUE(store.loaded);
    EXPECT_EQ(9001u, store.state->GetHttpPort());
    EXPECT_EQ(L"k", store.state->GetLookupName());
    // UpnpEnabled is absent from the file and keeps its value, unlike the four values that the
    // next test covers.
    EXPECT_TRUE(store.state->GetUpnpEnabled()) << "a missing element keeps its value";
}

// When absent, SDCorePercent, HDCorePercent, CCorePercent and DoNotShowBonjourLink go back to 50,
// 100, 100 and false. HttpPort and StartAtLogin, also absent, keep what was set.
TEST(StateFile, FourValuesResetToTheirDefaultsWhenMissing) {
    TempStore store;
    State& s = *store.state;
    s.SetSDCorePercent(1);
    s.SetHDCorePercent(2);
    s.SetCCorePercent(3);
    s.SetDoNotShowBonjourLink(true);
    s.SetHttpPort(9999);
    s.SetStartAtLogin(true);
    WriteFile(store.File(), StateXml(""));
    ASSERT_TRUE(s.Load());
    EXPECT_EQ(50u, s.GetSDCorePercent());
    EXPECT_EQ(100u, s.GetHDCorePercent());
    EXPECT_EQ(100u, s.GetCCorePercent());
    EXPECT_FALSE(s.GetDoNotShowBonjourLink());
    EXPECT_EQ(9999u, s.GetHttpPort()) << "the others keep what they held";
    EXPECT_TRUE(s.GetStartAtLogin());
}

TEST(StateFile, FoldersThatAreIncompleteOrMisnamedAreSkipped) {
    LogCapture log;
    LoadedStore store(StateXml("<VideoFolders>"
                               "<Folder><Alias>noPath</Alias></Folder>"
                               "<Folder><Path>/no/alias</Path></Folder>"
                               "<Directory><Path>/x</Path><Alias>x</Alias></Directory>"
                               "<Folder><Path>/first</Path><Alias>dup</Alias></Folder>"
                               "<Folder><Path>/second</Path><Alias>dup</Alias></Folder>"
                               "<Folder><Path>//a\\\\b/</Path><Alias>ok</Alias></Folder>"
                               "</VideoFolders>"));
    // Skipped entries do not make the load fail.
    EXPECT_TRUE(store.loaded);
    // Standard form: doubled and trailing "/" go, the backslashes are part of the name.
    EXPECT_EQ((std::list<std::wstring>{L"dup=/first", L"ok=/a\\\\b"}), FolderPaths(*store.state));
    // Each kind of skip has its own log line: no Path, no Alias, and a child not named Folder,
    // whose actual name is logged after the message.
    EXPECT_TRUE(log.Contains("did not contain Path, so this element will be ignored."));
    EXPECT_TRUE(log.Contains("did not contain Alias, so this element will be ignored."));
    EXPECT_TRUE(log.Contains("which was not named Folder.  It was named:"));
    EXPECT_TRUE(log.Contains("Directory"));
    // With a duplicate alias the first entry wins: /first is shared and /second is never logged as
    // shared.
    EXPECT_TRUE(log.Contains("Sharing folder /first"));
    EXPECT_FALSE(log.Contains("Sharing folder /second"));
}

// Every child of FinishedConv becomes an entry whatever its name, and an empty one equals a
// default FinishedConversion. Under Authorized, only UniqueID children authorise an id.
TEST(StateFile, EveryFinishedConvChildBecomesAConversion) {
    LoadedStore store(StateXml("<FinishedConv><Entry><TotalBytes>4294967296</TotalBytes>"
                               "<SrcVirtualPath>s</SrcVirtualPath></Entry><Other/><Entry></Entry>"
                               "</FinishedConv><Authorized><UniqueID>a</UniqueID><Stray>b</Stray></Authorized>"));
    const std::list<FinishedConversion> list = store.state->GetFinishedConversions();
    ASSERT_EQ(3u, list.size());
    // 4294967296 is 2^32, one past the 32-bit range.
    EXPECT_EQ(4294967296ULL, list.front().TotalBytes);
    EXPECT_EQ("s", list.front().SrcVirtualPath);
    EXPECT_EQ(FinishedConversion(), list.back());
    EXPECT_TRUE(store.state->GetOrCreateSession(L"n", L"a").Authorized);
    EXPECT_FALSE(store.state->GetOrCreateSession(L"n", L"b").Authorized);
    store.state->Load();
    EXPECT_EQ(3u, store.state->GetFinishedConversions().size()) << "a second load replaces, never doubles";
}

TEST(StateFile, CacheFolderThatCannotBeMadeKeepsTheDefaultAndReadsOn) {
    testsupport::TempDir elsewhere;
    // A regular file named plain makes plain/cache impossible to create, because a file cannot
    // hold a folder.
    WriteFile(elsewhere.file("plain"), "x");
    LogCapture log;
    LoadedStore store(StateXml("<CacheFolder>" + elsewhere.file("plain") + "/cache</CacheFolder>"
                               "<LookupName>key</LookupName><UpnpEnabled>0</UpnpEnabled>"
                               "<StartAtLogin>1</StartAtLogin><ShowAllConversions>7</ShowAllConversions>"));
    EXPECT_TRUE(store.loaded);
    // Failing to create the cache folder keeps the default and logs the failure; the elements
    // after it are still read.
    EXPECT_TRUE(store.state->IsDefaultCacheFolder());
    EXPECT_TRUE(log.Contains("Unable to create desired cache folder"));
    EXPECT_EQ(L"key", store.state->GetLookupName());
    EXPECT_FALSE(store.state->GetUpnpEnabled());
    EXPECT_TRUE(store.state->GetStartAtLogin());
    EXPECT_TRUE(store.state->GetShowAllConversions()) << "any number but 0 is true";
}

// Holds one HttpPort text, the port that Load should end up with, and whether Load should log the
// warning.
struct PortCase {
    std::string text;
    uint32_t expected;
    bool warned;
};

// This is gtest's PrintTo hook, so a failing case is named by its text instead of a byte dump.
static void PrintTo(const PortCase& c, std::ostream* out) { *out << "HttpPort \"" << c.text << "\""; }

class HttpPortText : public ::testing::TestWithParam<PortCase> {};

TEST_P(HttpPortText, OnlyAPortNumberIsTaken) {
    LogCapture log;
    // SDCorePercent follows HttpPort, so each case also shows that a rejected port does not stop
    // the rest of the file from being read.
    LoadedStore store(StateXml("<HttpPort>" + GetParam().text + "</HttpPort><SDCorePercent>20</SDCorePercent>"));
    EXPECT_TRUE(store.loaded);
    EXPECT_EQ(GetParam().expected, store.state->GetHttpPort());
    // The warning appears exactly for the rejected texts; an accepted port is taken without one.
    EXPECT_EQ(GetParam().warned, log.Contains("WARNING: Load() ignored HttpPort")) << log.Text();
    EXPECT_EQ(20u, store.state->GetSDCorePercent()) << "reading goes on";
}

// Accepted: 1 through 65535, with whitespace around the number allowed. Rejected, keeping 8683 and
// warning: 0, 65536, empty text, signs, trailing letters, inner spaces, and 4294967297, which is
// 2^32 + 1 and would wrap to 1 in a 32-bit parse.
INSTANTIATE_TEST_SUITE_P(StateFile, HttpPortText,
                         ::testing::Values(PortCase{"8080", 8080, false}, PortCase{"1", 1, false},
                                           PortCase{"65535", 65535, false}, PortCase{" 9000\n", 9000, false},
                                           PortCase{"0", 8683, true}, PortCase{"65536", 8683, true},
                                           PortCase{"4294967297", 8683, true}, PortCase{"abc", 8683, true},
                                           PortCase{"", 8683, true}, PortCase{"-80", 8683, true},
                                           PortCase{"80x", 8683, true}, PortCase{"8 0", 8683, true}));

// A missing file makes Load return false and log the CPU count and the open failure, while every
// default remains.
TEST(StateFile, MissingFileLeavesTheDefaults) {
    TempStore store;
    LogCapture log;
    EXPECT_FALSE(store.state->Load());
    EXPECT_TRUE(log.Contains("CPU Count "));
    EXPECT_TRUE(log.Contains("Load() could not open output XML file"));
    EXPECT_EQ(8683u, store.state->GetHttpPort());
    // At least one CPU is reported, whatever the machine.
    EXPECT_GE(store.state->GetCpuCount(), 1);
}

TEST(StateFile, UnparsableFileIsKeptAside) {
    // The four bad texts are: cut off, empty, binary with NULs (the length 9 keeps them), and
    // mismatched tags.
    for (const std::string& bad : {std::string("<CalvoroState><HttpPort>9000</HttpPort>"), std::string(""),
                                   std::string("\x00\x01garbage", 9), StateXml("<A></B>")}) {
        TempStore store;
        WriteFile(store.File(), bad);
        LogCapture log;
        EXPECT_FALSE(store.state->Load());
        EXPECT_TRUE(log.Contains("Load() failed to parse file"));
        EXPECT_TRUE(log.Contains("WARNING: Load() could not parse")) << log.Text();
        EXPECT_TRUE(log.Contains("state.xml.corrupt"));
        // The kept file holds the exact original bytes, and state.xml itself is moved away, not
        // copied.
        EXPECT_EQ(bad, ReadFile(store.File("state.xml.corrupt")));
        EXPECT_FALSE(PathExists(store.File()));
        EXPECT_EQ(8683u, store.state->GetHttpPort());

        ASSERT_TRUE(store.state->Save());  // the shutdown save no longer destroys what the user had
        // After Save the kept file is untouched, and a new valid state.xml is written beside it.
        EXPECT_EQ(bad, ReadFile(store.File("state.xml.corrupt")));
        EXPECT_EQ("CalvoroState", ParseXml(ReadFile(store.File())).name);
    }
}

// A state.xml that is there but cannot be read is the user's as much as one that does not parse: it is
// kept aside, not replaced by the next save. A missing one is simply a first start.
TEST(StateFile, UnreadableFileIsKeptAside) {
    // Each case makes something at the state.xml path that cannot be read as a file. Whatever was
    // there must end up whole at state.xml.corrupt.
    struct Case {
        const char* name;
        void (*make)(const std::string& path);
        void (*expectKept)(const std::string& kept);
    };
    const Case cases[] = {
        {"a folder",
         [](const std::string& path) {
             // The file inside the folder shows that the folder is moved with its contents.
             std::filesystem::create_directory(path);
             WriteFile(path + "/inside", "mine");
         },
         [](const std::string& kept) { EXPECT_EQ("mine", ReadFile(kept + "/inside")); }},
        {"a link to itself", [](const std::string& path) { ASSERT_EQ(0, symlink("state.xml", path.c_str())); },
         [](const std::string& kept) { EXPECT_EQ("state.xml", std::filesystem::read_symlink(kept).string()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempStore store;
        c.make(store.File());
        LogCapture log;
        EXPECT_FALSE(store.state->Load());
        // Both cases log the open failure, followed by a warning naming where the file went.
        EXPECT_TRUE(log.Contains("Load() could not open output XML file"));
        EXPECT_TRUE(log.Contains("WARNING: Load() could not read " + store.File() + "; it was kept as " +
                                 store.File("state.xml.corrupt")))
            << log.Text();
        EXPECT_FALSE(PathExists(store.File()));
        c.expectKept(store.File("state.xml.corrupt"));

        ASSERT_TRUE(store.state->Save());
        c.expectKept(store.File("state.xml.corrupt"));
        EXPECT_EQ("CalvoroState", ParseXml(ReadFile(store.File())).name);
    }

    // With nothing at the path, Load fails but moves nothing aside.
    TempStore fresh;
    EXPECT_FALSE(fresh.state->Load());
    EXPECT_FALSE(PathExists(fresh.File("state.xml.corrupt"))) << "a missing file keeps nothing aside";
}

// Each bad start keeps its own file: a later one never overwrites what an earlier one kept.
TEST(StateFile, EachBadStartKeepsItsFileUnderANewName) {
    TempStore store;
    // Three bad starts in a row: the first uses state.xml.corrupt, and later ones add -2 and -3,
    // so no earlier kept file is replaced.
    const std::vector<std::pair<std::string, std::string>> starts = {
        {"<first", "state.xml.corrupt"}, {"<second", "state.xml.corrupt-2"}, {"<third", "state.xml.corrupt-3"}};
    for (const auto& start : starts) {
        WriteFile(store.File(), start.first);
        LogCapture log;
        EXPECT_FALSE(store.state->Load());
        EXPECT_TRUE(log.Contains("WARNING: Load() could not parse " + store.File() + "; it was kept as " +
                                 store.File(start.second)))
            << log.Text();
        // Save writes a good state.xml between starts, which the next round overwrites with bad
        // text.
        ASSERT_TRUE(store.state->Save());
    }
    for (const auto& start : starts) EXPECT_EQ(start.first, ReadFile(store.File(start.second))) << start.second;
}

// A full disk: the write fails, nothing is renamed, the old file stays, and the reason is told.
TEST(StateFile, FailedSaveLeavesTheOldFileAndSaysWhy) {
    TempStore store;
    // SmallDisk is sized at 64 * 1024 = 65536 bytes at the store's data folder, so Fill can make
    // writes fail for lack of space.
    testsupport::SmallDisk disk(store.dir.path() + "/data", 64 * 1024);
    ASSERT_TRUE(disk.Mounted()) << disk.Error();
    ASSERT_TRUE(store.state->Save());
    const std::string old = ReadFile(store.File());
    store.state->SetHttpPort(9999);

    ASSERT_TRUE(disk.Fill());
    LogCapture log;
    std::string problem;
    // TrySave reports the failing step and path in problem.
    EXPECT_FALSE(store.state->TrySave(problem));
    // The message joins the step, the temporary path and the system's text for a full device.
    EXPECT_EQ("writing " + store.File("state.xml.tmp") + ": No space left on device", problem);
    EXPECT_TRUE(log.Contains("Save() failed, " + problem + "; the state file was left as it was")) << log.Text();
    EXPECT_EQ(old, ReadFile(store.File()));
    // The partly written temporary file is removed after the failure.
    EXPECT_FALSE(PathExists(store.File("state.xml.tmp")));
    disk.Free();

    // The temporary file cannot be made at all: a folder that holds a file has its name.
    std::filesystem::create_directory(store.File("state.xml.tmp"));
    // A folder holding a file occupies the name state.xml.tmp, so the temporary file cannot be
    // created and state.xml stays as it was.
    WriteFile(store.File("state.xml.tmp/inside"), "x");
    EXPECT_FALSE(store.state->Save());
    EXPECT_TRUE(log.Contains("Save() could not create output XML file"));
    EXPECT_EQ(old, ReadFile(store.File()));
    std::filesystem::remove_all(store.File("state.xml.tmp"));

    // Once the way is clear, the pending HttpPort 9999 is written, so the failed saves lost no
    // change held in memory.
    EXPECT_TRUE(store.state->Save());
    EXPECT_EQ("9999", ChildText(ParseXml(ReadFile(store.File())), "HttpPort"));
}

// state.xml holds every authorised device id: only its owner can read it, or its temporary file, or a
// bad file kept aside, whatever the umask and whatever was there before; and a temporary name that is
// a link is replaced, never written through.
TEST(StateFile, OnlyItsOwnerCanReadTheState) {
    struct Case {
        const char* what;
        void (*before)(const TempStore& store);
    };
    // The three starting points are: nothing at all, world-readable files left by earlier runs,
    // and state.xml.tmp as a symlink to another file.
    const Case cases[] = {
        {"a first save", [](const TempStore&) {}},
        {"files of an earlier version, readable by all",
         [](const TempStore& store) {
             WriteFile(store.File(), StateXml(""));
             WriteFile(store.File("state.xml.tmp"), "left by a kill");
             chmod(store.File().c_str(), 0644);
             chmod(store.File("state.xml.tmp").c_str(), 0644);
         }},
        {"a temporary name that links to another file",
         [](const TempStore& store) {
             WriteFile(store.File("victim"), "precious");
             ASSERT_EQ(0, symlink(store.File("victim").c_str(), store.File("state.xml.tmp").c_str()));
         }},
    };
    // Under umask 022 new files would get 0644, so the 0600 checks below show that the mode is set
    // by Save itself. The old mask is restored at the end.
    const mode_t umaskBefore = umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempStore store;
        c.before(store);
        store.state->SetLookupName(L"only mine");
        ASSERT_TRUE(store.state->Save());
        struct stat st;
        // lstat, not stat, so a symlink left at state.xml would fail S_ISREG instead of reporting
        // its target.
        ASSERT_EQ(0, lstat(store.File().c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Masking with 07777 compares only the permission bits, without the file type.
        EXPECT_EQ(0600u, st.st_mode & 07777);
        EXPECT_EQ("only mine", ChildText(ParseXml(ReadFile(store.File())), "LookupName"));
        EXPECT_FALSE(PathExists(store.File("state.xml.tmp")));
        // Only the link case creates victim; its unchanged text shows that the link was replaced,
        // not written through.
        if (PathExists(store.File("victim"))) {
            EXPECT_EQ("precious", ReadFile(store.File("victim")));
        }
    }
    // A file that does not parse is kept aside for its owner alone.
    TempStore store;
    WriteFile(store.File(), "<CalvoroState><Authorized><UniqueID>device");
    chmod(store.File().c_str(), 0644);
    EXPECT_FALSE(store.state->Load());
    struct stat kept;
    // The file kept aside has mode 0600, though it was 0644 when it was found.
    ASSERT_EQ(0, stat(store.File("state.xml.corrupt").c_str(), &kept));
    EXPECT_EQ(0600u, kept.st_mode & 07777);
    umask(umaskBefore);
}

TEST(StateFile, SaveIntoAMissingFolderFails) {
    TempStore store;
    // Save given an explicit path fails when the path's folder does not exist.
    EXPECT_FALSE(store.state->Save(store.WFile("missing/state.xml")));
}

// Writers change the store and save while another thread loads it; a reader checks every file that
// is ever at the path, and each one is a whole document of one moment.
TEST(StateFile, ConcurrentSavesNeverShowAPartialFile) {
    TempStore store;
    State& s = *store.state;
    ASSERT_TRUE(s.Save());
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> bad{0};

    // Reads whatever file is at the path, over and over. A parse failure, or any list of root
    // children other than kRootOrder, counts as a partial or mixed file.
    std::thread reader([&] {
        while (!done) {
            const std::string bytes = ReadFile(store.File());
            kiv_xml parser;
            std::string error;
            if (!parser.parse(bytes.data(), bytes.size(), error) ||
                ChildNames(*parser.get_parsed_element()) != kRootOrder)
                ++bad;
            ++reads;
        }
    });
    // Loads keep replacing the store's data while the writers change it and save it.
    std::thread loader([&] {
        while (!done) s.Load();
    });
    // 4 writers of 25 rounds each give 100 saves.
    const int kWriters = 4, kRounds = 25;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kRounds; ++i) {
                const std::wstring tag = L"w" + std::to_wstring(w) + L"-" + std::to_wstring(i);
                FinishedConversion c;
                // The 200 padding characters make every entry, and so every saved file, longer.
                c.FilePath = L"/c/" + tag + std::wstring(200, L'x');
                // Shifting by 33 puts TotalBytes above 32 bits from the second round on; round 1
                // gives 8589934592.
                c.TotalBytes = static_cast<uint64_t>(i) << 33;
                s.AddFinishedConversion(c);
                s.SetLookupName(tag);
                s.ShareFolder(L"/media/" + tag);
                const ClientSession session = s.GetOrCreateSession(L"n", tag);
                s.AuthorizeClient(session.SessionId);
                EXPECT_TRUE(s.Save());
                // Every fifth round withdraws the authorisation again, so the Authorized list both
                // grows and shrinks.
                if (i % 5 == 0) s.UnauthorizeClient(session.SessionId);
            }
        });
    }
    for (std::thread& t : writers) t.join();
    // Set only after every writer has joined, so the reader and the loader stop only once the last
    // save is done.
    done = true;
    loader.join();
    reader.join();
    EXPECT_EQ(0, bad.load()) << "of " << reads.load() << " reads";
    // At least one read must have happened, or a count of zero bad reads would prove nothing.
    EXPECT_GT(reads.load(), 0);

    // The last save shows the store as it is now.
    ASSERT_TRUE(s.Save());
    boost::shared_ptr<State> t = State::GetInstance(s.GetDataFolder());
    ASSERT_TRUE(t->Load());
    // After the last save, a fresh load matches the live store's folders, its count of conversions
    // and its lookup name.
    EXPECT_EQ(FolderPaths(s), FolderPaths(*t));
    EXPECT_EQ(s.GetFinishedConversions().size(), t->GetFinishedConversions().size());
    EXPECT_EQ(s.GetLookupName(), t->GetLookupName());
}
