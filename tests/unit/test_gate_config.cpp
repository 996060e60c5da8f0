// The gateway's configuration: tables read through their descriptors, flagged reloads and
// what each table's update applies; the clock synchronisation and the radio channel entry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <numeric>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "db_cfg.h"
#include "gate_test_board.h"
#include "main.h"
#include "multi_log.h"
#include "sharememory.h"
#include "struct_sys.h"
#include "text.h"
#include "user_dial.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Makes the database with the fixture maker; extra is Python keyword arguments of make_db.
void make_db(const std::string& root, const std::string& extra = "")
{
    // The script sits in the test root and puts the scripts directory on Python's path so
    // make_qvd_db imports; extra goes after a comma only when non-empty, so "lines=2" gives
    // make_db('<root>/var/www/QVD.db', lines=2) and an empty extra gives the default database.
    std::string script = root + "/make_db.py";
    write_file(script, "import sys\nsys.path.insert(0, '" GATE_SOURCE_DIR "/scripts')\nimport make_qvd_db\n"
                       "make_qvd_db.make_db('" + root + "/var/www/QVD.db'" + (extra.empty() ? "" : ", " + extra) + ")\n");
    // A fatal assertion in a void helper returns only from this helper, and the test goes on;
    // streaming extra names the arguments that failed.
    ASSERT_EQ(std::system(("python3 " + script).c_str()), 0) << extra;
}

// Each test gets its own database under the test root and its own shared segment on this process's
// key; Start builds them and TearDown takes them down.
class Config : public GateTest {
protected:
    void SetUp() override
    {
        GateTest::SetUp();
    }
    void TearDown() override
    {
        // The order is database handle, then segment memory, then the segment by key, so the next
        // test's ShareMem_Create finds no segment left over; the freeing prints, and that output
        // is captured and dropped.
        DB_Exit();
        testing::internal::CaptureStdout();
        ShareMem_Free();
        testing::internal::GetCapturedStdout();
        remove_shm(key);
    }
    // Database, segment (on this process's key) and the first read of every table.
    void Start(const std::string& extra = "")
    {
        // The database must exist and be open before the segment and the first read, since
        // Sys_InitConfig reads every table through the handle DB_Init opened.
        make_db(root, extra);
        ASSERT_EQ(DB_Init(), 0);
        testing::internal::CaptureStdout();
        // The segment comes before Sys_InitConfig because the read uses the flags and lock in
        // g_pCgiShm; its creation output is captured along with the tables.
        ASSERT_NE(ShareMem_Create(key), nullptr);
        Sys_InitConfig();
        // What the first read printed, one box per table and row, which tests search for exact
        // lines.
        boxes = testing::internal::GetCapturedStdout();
    }
    void Sql(const std::string& sql)
    {
        // A second connection writes the file the way another program would, apart from the
        // gateway's own handle.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((root + "/var/www/QVD.db").c_str(), &db), SQLITE_OK);
        char* err = nullptr;
        // EXPECT rather than ASSERT, so a bad statement reports SQLite's error text and the SQL
        // and the test goes on; err stays null on success.
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << sql;
        sqlite3_free(err);
        sqlite3_close(db);
    }
    // The web program's save: change, flag, then one reload; what it printed.
    std::string Reload(const std::string& sql, volatile SYS_FLAG_E& flag)
    {
        // An empty sql skips the write and just flags a reload of unchanged data.
        if (!sql.empty()) Sql(sql);
        // The flag is one entry in shared memory, such as one line's m_eUser slot or a table's
        // flag, so only that part counts as changed.
        flag = E_FLAG_ON;
        testing::internal::CaptureStdout();
        Sys_GetConfig(E_TB_ALL);
        return testing::internal::GetCapturedStdout();
    }
    std::string boxes;
};

TEST_F(Config, FirstReadFillsTheLinesAndTheWorkingSettings)
{
    // lines=2 gives rows for channels 0 and 1 only; the ini entries replace the maker's defaults,
    // while the other settings checked below keep those defaults.
    Start("lines=2, ini={'RTP_PORT_MIN': 30000, 'LOCAL_SIP_PORT': 5070, 'IP_SWITCH_1': '10.1.1.2', 'SYS_COMP_MODE': 2}");
    EXPECT_EQ(g_sUserInfo[0].m_iUserChn, 0);
    EXPECT_EQ(g_sUserInfo[1].m_iUserChn, 1);
    // -1 marks a slot with no row.
    EXPECT_EQ(g_sUserInfo[2].m_iUserChn, -1);
    EXPECT_STREQ(g_sUserInfo[1].m_chUserTel, "8002");
    EXPECT_STREQ(g_sUserInfo[1].m_sRegInfo.m_chRegPwd, "pw8002");
    EXPECT_EQ(g_sUserInfo[1].m_sCfgCorAudio.m_iInhibitTime, 500);
    const FUNCTION_KEY_INFO_T& hang_up = g_sUserInfo[0].m_sKeyCfg.m_sKHangUp;
    EXPECT_STREQ(hang_up.m_chFuncKey, "##");
    EXPECT_EQ(hang_up.m_iKeyLen, 2);
    EXPECT_STREQ(hang_up.m_chFuncDescrip, "挂机功能键");
    EXPECT_STREQ(g_sUserInfo[0].m_sKeyCfg.m_sKReDial.m_chFuncDescrip, "关闭追呼功能键");
    const USER_CONFIG_FUNCK_T& keys = g_sUserInfo[1].m_sKeyCfg;
    // Each function key is bound to its handler when the line is read.
    EXPECT_EQ(keys.m_sKHangOff.m_fpFunc, User_OnHangOffKey);
    EXPECT_EQ(keys.m_sKHangUp.m_fpFunc, User_OnHangUpKey);
    EXPECT_EQ(keys.m_sKConDial.m_fpFunc, User_OnConDialKey);
    EXPECT_EQ(keys.m_sKHotLine.m_fpFunc, User_OnHotLineKey);
    EXPECT_EQ(keys.m_sKReDial.m_fpFunc, User_OnCancelReCallKey);
    EXPECT_EQ(g_sSysCfgInfo.m_iRtpPortMin, 30000);
    EXPECT_EQ(g_sSysCfgInfo.m_sSysServer.m_iLocalSipPort, 5070);
    EXPECT_STREQ(g_sSysCfgInfo.m_sSysServer.m_sServerAddr[1].ip, "10.1.1.2");
    // SYS_COMP_MODE 2 from the ini becomes E_SYS_9W.
    EXPECT_EQ(g_sSysCfgInfo.m_sDevEnv.m_eSysCompMod, E_SYS_9W);
    EXPECT_EQ(g_sSysCfgInfo.m_sTimeCfg.m_iTNoAnswer, 60);
    EXPECT_EQ(g_sSysCfgInfo.m_iPttHotLineTime, 3000);
    // The address columns are read but not the board's: its own address comes from eth0.
    EXPECT_STREQ(g_sSysCfgInfo.m_sDevEnv.m_chLocalIP, "");
    EXPECT_EQ(g_DialRuleNum, 3);
    EXPECT_STREQ(g_sDialRuleTable[2].m_chRuleContent, "1[3-9]xxxxxxxxx");
    EXPECT_EQ(g_sSerialInfo[0].m_sComInfo.m_iBaudRate, 9600);
    // After the read the lock is released again.
    EXPECT_EQ(g_pCgiShm->m_eLocked, FLAG_ALL_OFF);
    // Padding is part of the match, so the box width must stay as it is.
    EXPECT_THAT(boxes, HasSubstr("|    TB_USER_COR [USER_CHN = 1]                             |\n"));
}

TEST_F(Config, ConvertedColumnsUseTheirOwnTable)
{
    Start();
    // One row per text: the column, the text stored, the value the line gets.
    struct Case {
        const char* column;
        const char* text;
        int want;
    } cases[] = {
        {"DTMF_TYPE", "DISABLE", E_DTMF_TYPE_NULL},  // its name, not the codec table's 0
        {"DTMF_TYPE", "INBAND", E_DTMF_TYPE_INBAND},
        {"DTMF_TYPE", "SIPINFO", E_DTMF_TYPE_SIPINFO},
        {"DTMF_TYPE", "RFC2833", E_DTMF_TYPE_RFC2833},
        {"DTMF_TYPE", "G711A", -1},
        {"DTMF_TYPE", "bogus", -1},
        {"CODE_FIRST", "G729", 3},
        {"CODE_FIRST", "DISABLE", 0},
        {"CODE_FIRST", "SIPINFO", -1},  // a DTMF name is no codec
        {"CODE_FIRST", "g711a", -1},    // exact names only
    };
    for (const Case& c : cases) {
        Reload(std::string("UPDATE TB_USER SET ") + c.column + "='" + c.text + "' WHERE USER_CHN=0;", g_pCgiShm->m_eUser[0]);
        // DTMF cases read m_eDtmfType and codec cases read the first codec priority; for example
        // "DISABLE" gives E_DTMF_TYPE_NULL in DTMF_TYPE but 0 in CODE_FIRST.
        int got = std::strcmp(c.column, "DTMF_TYPE") == 0 ? g_sUserInfo[0].m_eDtmfType : g_sUserInfo[0].m_eCodePriority[0];
        EXPECT_EQ(got, c.want) << c.column << "=" << c.text;
    }
}

// Telephone events take a dynamic payload type: any other is named on the terminal with its
// range, and the line uses 101.
TEST_F(Config, ATelephoneEventPayloadOutsideTheDynamicRangeIsNamedAndReplaced)
{
    Start();
    struct Case {
        int stored, want;
        const char* said;  // "" nothing
    } cases[] = {
        {96, 96, ""},
        {127, 127, ""},
        {8, 101, "line 0: TB_USER DTMF_PAYLOAD 8 is outside 96..127: telephone events use 101\n"},
        {5, 101, "line 0: TB_USER DTMF_PAYLOAD 5 is outside 96..127: telephone events use 101\n"},
        {128, 101, "line 0: TB_USER DTMF_PAYLOAD 128 is outside 96..127: telephone events use 101\n"},
        {-1, 101, "line 0: TB_USER DTMF_PAYLOAD -1 is outside 96..127: telephone events use 101\n"},
    };
    for (const Case& c : cases) {
        // Stderr is captured per case, so each message is matched on its own and the in-range
        // cases must print nothing.
        testing::internal::CaptureStderr();
        Reload("UPDATE TB_USER SET DTMF_PAYLOAD=" + std::to_string(c.stored) + " WHERE USER_CHN=0;", g_pCgiShm->m_eUser[0]);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said) << c.stored;
        // The bounds 96 and 127 are kept as stored; 95 and below, or 128 and above, become 101.
        EXPECT_EQ(g_sUserInfo[0].m_iRfcPayLoad, c.want) << c.stored;
    }
}

TEST_F(Config, LineChangesAndWhatTheyStart)
{
    Start();
    // A setting outside the registration fields: applied, no registration change pending.
    Reload("UPDATE TB_USER SET RTP_INTERVAL=30 WHERE USER_CHN=1;", g_pCgiShm->m_eUser[1]);
    // RTP_INTERVAL takes effect at once, and m_iModFlag stays 0 because no registration field
    // changed.
    EXPECT_EQ(g_sUserInfo[1].m_iRtpPtime, 30);
    EXPECT_EQ(g_sUserInfo[1].m_iModFlag, 0);

    // A new password on an idle line: the change waits for the registration module.
    Reload("UPDATE TB_USER SET REG_PWD='secret' WHERE USER_CHN=1;", g_pCgiShm->m_eUser[1]);
    // A password change is staged in the m_chNew* fields, with the current number copied
    // alongside, and m_iModFlag tells the registration module to pick it up.
    EXPECT_EQ(g_sUserInfo[1].m_iModFlag, 1);
    EXPECT_STREQ(g_sUserInfo[1].m_chNewRegPwd, "secret");
    EXPECT_STREQ(g_sUserInfo[1].m_chNewRegTel, "8002");
    EXPECT_STREQ(g_sUserInfo[1].m_sRegInfo.m_chRegPwd, "pw8002");  // the registration in use stays

    // The same on a line in a call says it waits for the line to become idle.
    g_sUserInfo[0].m_eUserStatus = E_USER_ON_TALKING;
    Reload("UPDATE TB_USER SET REG_EXPIRES=120 WHERE USER_CHN=0;", g_pCgiShm->m_eUser[0]);
    EXPECT_EQ(g_sUserInfo[0].m_iNewRegExpires, 120);
    EXPECT_THAT(Flow(), HasSubstr("通道[0]用户注册信息被修改,但用户处于[通话中],空闲后发起重注册"));

    // A row for a free slot adds the line.
    Reload("INSERT INTO TB_USER (USER_CHN, USER_TEL, REG_EXPIRES) VALUES (5, '8006', 90);", g_pCgiShm->m_eUser[5]);
    EXPECT_EQ(g_sUserInfo[5].m_iUserChn, 5);
    EXPECT_STREQ(g_sUserInfo[5].m_chUserTel, "8006");
    EXPECT_EQ(g_sUserInfo[5].m_sRegInfo.m_iRegExpires, 90);
    EXPECT_EQ(g_sUserInfo[5].m_iModFlag, 0);
}

TEST_F(Config, DeletedRowsWaitForIdleLines)
{
    Start();
    // While ringing, a deleted row only marks the line; the slot keeps its channel until the line
    // is idle.
    g_sUserInfo[1].m_eUserStatus = E_USER_ON_RING_183;
    Reload("DELETE FROM TB_USER WHERE USER_CHN=1;", g_pCgiShm->m_eUser[1]);
    EXPECT_EQ(g_sUserInfo[1].m_iDelFlag, 1);
    EXPECT_EQ(g_sUserInfo[1].m_iUserChn, 1);  // still in use until it is idle
    EXPECT_THAT(Flow(), HasSubstr("通道[1]用户被删除,但用户处于[收听彩铃],空闲后发起注销"));

    // The row reinserted before the line went idle clears the mark, and the flow log records the
    // cancel.
    Reload("INSERT INTO TB_USER (USER_CHN, USER_TEL, REG_NAME, REG_PWD, REG_EXPIRES) VALUES (1, '8002', '8002', 'pw8002', 60);",
           g_pCgiShm->m_eUser[1]);
    EXPECT_EQ(g_sUserInfo[1].m_iDelFlag, 0);
    EXPECT_THAT(Flow(), HasSubstr("通道[1]用户取消注销"));

    g_sUserInfo[0].m_eUserStatus = E_USER_ON_IDLE;
    // On an idle line the delete logs the deregistration at once.
    Reload("DELETE FROM TB_USER WHERE USER_CHN=0;", g_pCgiShm->m_eUser[0]);
    EXPECT_EQ(g_sUserInfo[0].m_iDelFlag, 1);
    EXPECT_THAT(Flow(), HasSubstr("通道[0]用户被删除,发起注销"));

    // A row missing for a free slot deletes nothing.
    std::string before = Flow();
    // Slot 6 had no row before and has none now, so flagging it must neither mark it nor log
    // anything.
    Reload("", g_pCgiShm->m_eUser[6]);
    EXPECT_EQ(g_sUserInfo[6].m_iDelFlag, 0);
    EXPECT_EQ(Flow(), before);
}

// The keys of the dial map the reader asks the database for, in order, seen through the
// statements the database runs.
class DialMapKeys {
public:
    // Only one trace callback fits on a connection, so instances must not overlap; the destructor
    // removes it before this object goes away.
    DialMapKeys() { sqlite3_trace_v2(g_pDBHandler, SQLITE_TRACE_STMT, &DialMapKeys::Seen, this); }
    ~DialMapKeys() { sqlite3_trace_v2(g_pDBHandler, 0, nullptr, nullptr); }
    std::vector<int> keys;

private:
    // With SQLITE_TRACE_STMT the last argument is the statement's SQL text; only an exact match
    // counts, with lowercase select and a trailing semicolon, so other tables' reads are ignored.
    static int Seen(unsigned, void* self, void*, void* x)
    {
        static const std::regex row(R"(^select \* from TB_DIAL_MAP where KEY_ID = '(\d+)';$)");
        std::cmatch m;
        if (!std::regex_match(static_cast<const char*>(x), m, row)) return 0;
        // One read may run its statement more than once (the count, then the rows).
        std::vector<int>& keys = static_cast<DialMapKeys*>(self)->keys;
        // Repeats next to each other collapse: a count and then the rows for key 3 add one entry
        // 3, while a later read of 3 after 4 would add it again.
        int key = std::stoi(m[1].str());
        if (keys.empty() || keys.back() != key) keys.push_back(key);
        return 0;
    }
};

std::vector<int> KeysFrom1To(int last)
{
    // KeysFrom1To(5) gives {1, 2, 3, 4, 5}; 128 gives every key from 1 to 128.
    std::vector<int> v(static_cast<std::size_t>(last));
    std::iota(v.begin(), v.end(), 1);
    return v;
}

TEST_F(Config, DialMapReadsKeysUntilEveryRuleIsFound)
{
    // Rules sit at keys 1, 2 and 5, leaving gaps at 3 and 4.
    Start("dial_map={1: '8xxx', 2: '9xxx', 5: '7x'}");
    EXPECT_EQ(g_DialRuleNum, 3);
    // The table is indexed by key minus one, so key 5 lands at index 4 and index 2, for the absent
    // key 3, keeps key 0.
    EXPECT_EQ(g_sDialRuleTable[4].m_iRuleKey, 5);
    EXPECT_STREQ(g_sDialRuleTable[4].m_chRuleContent, "7x");
    EXPECT_EQ(g_sDialRuleTable[2].m_iRuleKey, 0);
    EXPECT_THAT(boxes, HasSubstr("TB_DIAL_MAP [KEY_ID = 5]"));
    EXPECT_THAT(boxes, Not(HasSubstr("TB_DIAL_MAP [KEY_ID = 6]")));
    {
        DialMapKeys seen;
        Reload("", g_pCgiShm->m_eTBDialMap);
        // The reader stops once it has found as many rules as the count, so key 5 is the last one
        // asked for and key 6 is never queried.
        EXPECT_EQ(seen.keys, KeysFrom1To(5));
    }

    // No rule left: nothing tells the reader where to stop, so it tries every key.
    DialMapKeys seen;
    // With no rules the count is 0, and the reader tries every key up to 128.
    Reload("DELETE FROM TB_DIAL_MAP;", g_pCgiShm->m_eTBDialMap);
    EXPECT_EQ(g_DialRuleNum, 0);
    EXPECT_EQ(g_sDialRuleTable[0].m_iRuleKey, 0);
    EXPECT_EQ(seen.keys, KeysFrom1To(128));
}

TEST_F(Config, NameValueRowsMissingOrTooLong)
{
    Start();
    std::string shown = Reload("DELETE FROM TB_INI WHERE M_NAME='LOG_LEVEL';"
                               "UPDATE TB_INI SET M_VALUE='123456789' WHERE M_NAME='REQUEST_PRO';"
                               "UPDATE TB_INI SET M_VALUE='31000' WHERE M_NAME='RTP_PORT_MIN';",
                               g_pCgiShm->m_eTBIni);
    // With the LOG_LEVEL row gone, its empty text reads as 0.
    EXPECT_EQ(g_sDBInfo.m_sSysCfgInfo.m_sLogInfo.m_iLogLvl, 0);  // the empty text read as a number
    // The nine-character value keeps its first seven characters, in memory and in the printed box.
    EXPECT_STREQ(g_sDBInfo.m_sSysCfgInfo.m_chrequestpro, "1234567");
    // The other rows of the same reload still take effect.
    EXPECT_EQ(g_sSysCfgInfo.m_iRtpPortMin, 31000);
    EXPECT_THAT(shown, HasSubstr("| REQUEST_PRO                 | 1234567                     |\n"));
    // Level 0 admits nothing from then on.
    EXPECT_EQ(MULTI_LOG(E_LOG_FILE_FLOW, LOG_LVL_ERROR, -1, "x"), -1);
}

TEST_F(Config, ABusyDatabaseLeavesEverythingAsItWas)
{
    Start();
    // The exclusive transaction on another connection makes every read by the gateway's handle
    // fail as busy.
    sqlite3* web = nullptr;
    ASSERT_EQ(sqlite3_open((root + "/var/www/QVD.db").c_str(), &web), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(web, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    g_pCgiShm->m_eUser[1] = E_FLAG_ON;
    g_pCgiShm->m_eTBIni = E_FLAG_ON;
    // A value no read would produce, to show that a failed reload writes nothing back.
    g_sDBInfo.m_sSysCfgInfo.m_iRtpPortMin = 4242;
    testing::internal::CaptureStdout();
    // A busy database gives -1 and prints no boxes, and the flags stay on so a later call reads
    // again; the lock is still released.
    EXPECT_EQ(Sys_GetConfig(E_TB_ALL), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(g_pCgiShm->m_eUser[1], E_FLAG_ON);
    EXPECT_EQ(g_pCgiShm->m_eTBIni, E_FLAG_ON);
    EXPECT_EQ(g_pCgiShm->m_eLocked, FLAG_ALL_OFF);
    EXPECT_EQ(g_sDBInfo.m_sSysCfgInfo.m_iRtpPortMin, 4242);
    // The flagged line is neither dropped nor marked deleted by the failed read.
    EXPECT_EQ(g_sUserInfo[1].m_iUserChn, 1);
    EXPECT_EQ(g_sUserInfo[1].m_iDelFlag, 0);

    sqlite3_exec(web, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(web);
    testing::internal::CaptureStdout();
    // Once the transaction is rolled back, the same call succeeds, clears the flag and reads the
    // stored 20000 over 4242.
    EXPECT_EQ(Sys_GetConfig(E_TB_ALL), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_pCgiShm->m_eUser[1], E_FLAG_OFF);
    EXPECT_EQ(g_sDBInfo.m_sSysCfgInfo.m_iRtpPortMin, 20000);
}

TEST_F(Config, StartUpWaitsForASaveInProgress)
{
    make_db(root);
    ASSERT_EQ(DB_Init(), 0);
    sqlite3* web = nullptr;
    ASSERT_EQ(sqlite3_open((root + "/var/www/QVD.db").c_str(), &web), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(web, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    // The save ends once start-up has found it in progress and tried again: start-up's read
    // transaction has begun a second time while the save held the database.
    static std::atomic<int> looks{0};
    // The counter is a static atomic because the trace callback has to be a lambda without
    // captures and the save thread reads it; it is reset in case the test runs more than once.
    looks = 0;
    sqlite3_trace_v2(
        g_pDBHandler, SQLITE_TRACE_STMT,
        [](unsigned, void*, void* stmt, void*) -> int {
            // Each BEGIN on the gateway's handle is one attempt at start-up's read transaction.
            if (std::strncmp(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)), "BEGIN", 5) == 0) ++looks;
            return 0;
        },
        nullptr);
    std::thread save([web] {
        // The save holds the lock until a second BEGIN shows a retry, or for at most 5000 × 2 ms =
        // 10 s so the test cannot hang.
        for (int i = 0; i < 5000 && looks < 2; ++i) usleep(2000);
        sqlite3_exec(web, "COMMIT;", nullptr, nullptr, nullptr);
    });
    testing::internal::CaptureStdout();
    ASSERT_NE(ShareMem_Create(key), nullptr);
    Sys_InitConfig();
    testing::internal::GetCapturedStdout();
    save.join();
    // The trace is removed before anything else uses the handle, since its callback would
    // otherwise keep counting.
    sqlite3_trace_v2(g_pDBHandler, 0, nullptr, nullptr);
    sqlite3_close(web);
    // At least two BEGINs show that start-up met the save and tried again rather than giving up;
    // the values below show that the retry read everything.
    EXPECT_GE(looks, 2);
    EXPECT_EQ(g_sUserInfo[1].m_iUserChn, 1);
    EXPECT_EQ(g_sSysCfgInfo.m_iRtpPortMin, 20000);
    EXPECT_EQ(g_pCgiShm->m_eTBIni, E_FLAG_OFF);
}

TEST_F(Config, NothingIsReadWhileTheWebProgramHoldsTheLock)
{
    Start();
    // A web lock set by hand: the read must back off without touching the flags or the lock.
    g_pCgiShm->m_eLocked = FLAG_WEB_ON;
    g_pCgiShm->m_eTBIni = E_FLAG_ON;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Sys_GetConfig(E_TB_ALL), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(g_pCgiShm->m_eTBIni, E_FLAG_ON);
    EXPECT_EQ(g_pCgiShm->m_eLocked, FLAG_WEB_ON);
}

TEST_F(Config, RadioChannelFromTheHttpRequest)
{
    Start();
    // One row per request: the channel asked for, the value stored, the radio channel set.
    struct Case {
        // Channels 1 to 15 are stored one lower and set as asked, so 15 gives 14 and radio 15; 0,
        // 16 and -3 store -1 and set radio 0.
        int asked, stored, radio;
    } cases[] = {{0, -1, 0}, {1, 0, 1}, {15, 14, 15}, {16, -1, 0}, {-3, -1, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(HTTP_Deal_ChannelSwitch(c.asked), 0) << c.asked;
        EXPECT_EQ(g_sDBInfo.m_sSysCfgInfo.m_iChnSwitch, c.stored);
        sqlite3* db = nullptr;
        // The value is read back over a separate connection, so the check covers the file and not
        // only memory.
        sqlite3_open((root + "/var/www/QVD.db").c_str(), &db);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT M_VALUE FROM TB_INI WHERE M_NAME='CHANNEL_SWITCH';", -1, &st, nullptr);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(st, 0), c.stored) << c.asked;
        sqlite3_finalize(st);
        sqlite3_close(db);
        EXPECT_THAT(Flow(), HasSubstr("设置车台通为[" + std::to_string(c.radio) + "]"));
    }
    // Without the row the write says it failed.
    Sql("DELETE FROM TB_INI WHERE M_NAME='CHANNEL_SWITCH';");
    testing::internal::CaptureStdout();
    // With the CHANNEL_SWITCH row deleted, the write returns -1.
    EXPECT_EQ(HTTP_Deal_ChannelSwitch(3), -1);
    testing::internal::GetCapturedStdout();
}

TEST(ChannelWrite, NeverCreatesTheDatabase)
{
    std::string root = gate_test_root();
    // The database file is removed first, so the write meets no file.
    std::remove((root + "/var/www/QVD.db").c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(DB_Update_ChannleSwitch(3), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "UPDATE CHANNEL_SWITCH error ,DB name:/var/www/QVD.db, table:TB_INI, check db file\n");
    // The failed write must not leave an empty database in the file's place.
    EXPECT_FALSE(std::filesystem::exists(root + "/var/www/QVD.db"));
}

class TimeSync : public Config {
protected:
    // The working settings are armed directly, with no database; expires is in the units that
    // Sys_CheckTimeSyncExpires counts.
    void Arm(SYS_TIME_SYN_TYPE_E type, const char* server = "", int expires = 3600)
    {
        SYS_TIME_SYN_T& ts = g_sSysCfgInfo.m_sTimeSyn;
        ts.m_eSynType = type;
        ts.m_iSynExpires = expires;
        copy_text(ts.m_sNtpServer.ip, server);
        ts.m_eSynOn = E_FLAG_ON;
    }
};

TEST_F(TimeSync, SipDateSetsTheClockOnce)
{
    gate_test_root();
    Arm(E_TIME_SYN_SIP_MSG);
    // The date becomes date -u MMDDhhmmYYYY.ss, so this text gives 0507 1101 2025 .14, after
    // ntpclient is stopped.
    Sys_TimeSync("Thu, 07 May 2025 11:01:14 GMT");
    EXPECT_THAT(shell_log(), HasSubstr("killall ntpclient 2>/dev/null\ndate -u 050711012025.14\n"));
    // A successful synchronisation disarms, so the next Date is ignored until the expiry re-arms
    // it.
    EXPECT_EQ(g_sSysCfgInfo.m_sTimeSyn.m_eSynOn, E_FLAG_OFF);
    EXPECT_THAT(Flow(), HasSubstr("[SystemTimeSync]-- Sip消息时间同步 !!!!SynTime     From[Thu, 07 May 2025 11:01:14 GMT] "
                                  "Dst[2025/05/07 11:01:14],cmd[date -u 050711012025.14]"));
    std::string before = shell_log();
    Sys_TimeSync("Fri, 08 May 2025 11:01:14 GMT");  // disarmed: nothing
    EXPECT_EQ(shell_log(), before);
}

TEST_F(TimeSync, DatesThatDoNotParseSetNothing)
{
    // Only log output added after this point is checked.
    std::size_t before = shell_log().size();
    // One row per Date text that must not reach the clock.
    for (const char* date : {"garbage", "Thu, 32 May 2025 11:01:14 GMT", "Thu, 07 Mai 2025 11:01:14 GMT",
                             "Thu, 07 May 1900 11:01:14 GMT", "", "Thu, 07 May 2025 25:01:14 GMT"}) {
        // Each case re-arms, so a rejected date is seen to leave the arm on: day 32, month "Mai",
        // year 1900, hour 25, empty text and non-date text.
        Arm(E_TIME_SYN_SIP_MSG);
        Sys_TimeSync(date);
        EXPECT_EQ(g_sSysCfgInfo.m_sTimeSyn.m_eSynOn, E_FLAG_ON) << date;
    }
    // The null date of a failed registration leaves the arm on as well.
    Sys_TimeSync(nullptr);  // a failed registration: no date, still armed
    EXPECT_EQ(g_sSysCfgInfo.m_sTimeSyn.m_eSynOn, E_FLAG_ON);
    EXPECT_THAT(shell_log().substr(before), Not(HasSubstr("date -u")));
}

TEST_F(TimeSync, NtpServerMustBeAHostName)
{
    gate_test_root();
    // One row per server text: whether ntpclient is started with it.
    struct Case {
        const char* server;
        bool started;
    } cases[] = {
        {"ntp-1.example.org", true}, {"192.168.0.7", true}, {"a;reboot", false}, {"$(reboot)", false},
        {"a b", false},              {"", false},           {"x|y", false},
    };
    for (const Case& c : cases) {
        // Expires 300 is passed as ntpclient's timer.
        Arm(E_TIME_SYN_NTP, c.server, 300);
        std::string before = shell_log();
        Sys_TimeSync(nullptr);
        std::string added = shell_log().substr(before.size());
        if (c.started) {
            // A started sync stops any running ntpclient, starts it in the background with the
            // server and disarms.
            EXPECT_EQ(added, std::string("killall ntpclient 2>/dev/null;ntpclient --timer 300 ") + c.server + " &\n");
            EXPECT_EQ(g_sSysCfgInfo.m_sTimeSyn.m_eSynOn, E_FLAG_OFF);
        } else {
            // Shell metacharacters, spaces and empty text start nothing, and the arm stays on.
            EXPECT_EQ(added, "") << c.server;
        }
    }
    // No rejected text, such as reboot, appears in the log file under var.
    EXPECT_THAT(read_file(root + "/var/standin.log"), Not(HasSubstr("reboot")));
}

TEST_F(TimeSync, NtpServerTextStartingWithAHyphenIsNotPassedAsAnOption)
{
    gate_test_root();
    // Each of these would reach ntpclient as an option in the server's place.
    for (const char* server : {"-s", "--help", "-h.example.org"}) {
        // A leading hyphen is refused even when the rest is a host name, and the arm stays on.
        Arm(E_TIME_SYN_NTP, server, 300);
        std::string before = shell_log();
        Sys_TimeSync(nullptr);
        EXPECT_EQ(shell_log().substr(before.size()), "") << server;
        EXPECT_EQ(g_sSysCfgInfo.m_sTimeSyn.m_eSynOn, E_FLAG_ON) << server;
    }
}

TEST_F(TimeSync, SipSynchronisationIsArmedAgainAfterItsExpiry)
{
    gate_test_root();
    // Expiry 3, synchronised once to disarm before counting starts.
    Arm(E_TIME_SYN_SIP_MSG, "", 3);
    Sys_TimeSync("Thu, 07 May 2025 11:01:14 GMT");
    ASSERT_EQ(g_sSysCfgInfo.m_sTimeSyn.m_eSynOn, E_FLAG_OFF);
    for (int s = 1; s <= 3; ++s) {
        // Each call adds one to the counter; calls 1 to 3 leave the counter at or below 3.
        Sys_CheckTimeSyncExpires();
        EXPECT_EQ(g_sSysCfgInfo.m_sTimeSyn.m_eSynOn, E_FLAG_OFF) << s;
    }
    // The fourth call makes the counter 4 > 3 and re-arms, as the flow log states.
    Sys_CheckTimeSyncExpires();
    EXPECT_EQ(g_sSysCfgInfo.m_sTimeSyn.m_eSynOn, E_FLAG_ON);
    EXPECT_THAT(Flow(), HasSubstr("时间同步计数器[4] > 时间同步周期Expires[3], 进行时间同步"));

    // Other types never count.
    Arm(E_TIME_SYN_OFF, "", 0);
    // With type OFF the counter is never run, so five calls leave it disarmed.
    g_sSysCfgInfo.m_sTimeSyn.m_eSynOn = E_FLAG_OFF;
    for (int s = 0; s < 5; ++s) Sys_CheckTimeSyncExpires();
    EXPECT_EQ(g_sSysCfgInfo.m_sTimeSyn.m_eSynOn, E_FLAG_OFF);
}

TEST_F(TimeSync, ChangedSettingsArmAndRunAtOnce)
{
    // Mode 1 with a server starts ntpclient during start-up, with timer 77.
    Start("ini={'MODE_TIME_SYNC': 1, 'SYNC_TIME_EXPIRES': 77, 'ADDR_NTP_SERVER': 'time.example.net'}");
    EXPECT_THAT(shell_log(), HasSubstr("ntpclient --timer 77 time.example.net &\n"));
    std::string before = shell_log();
    // A reload whose values match the current ones runs no command.
    Reload("", g_pCgiShm->m_eTBIni);  // unchanged settings: no new synchronisation
    EXPECT_EQ(shell_log(), before);
    Reload("UPDATE TB_INI SET M_VALUE='2' WHERE M_NAME='MODE_TIME_SYNC';", g_pCgiShm->m_eTBIni);
    // Mode 2 stops ntpclient and starts nothing in its place.
    EXPECT_EQ(shell_log().substr(before.size()), "killall ntpclient 2>/dev/null\n");
}

TEST(KeyFormat, DspCodesAsDialCharacters)
{
    struct Case {
        int code;
        char want;
    } cases[] = {{0, '0'}, {9, '9'}, {10, '*'}, {11, '#'}, {12, static_cast<char>(255)}, {-1, static_cast<char>(255)}};
    // 0 to 9 become digits, 10 becomes '*', 11 becomes '#', and any other code, including -1,
    // becomes byte 255.
    for (const Case& c : cases) EXPECT_EQ(SystemChangeFormatOfKey(c.code), c.want) << c.code;
}

TEST(Interfaces, IpLineIsRewritten)
{
    std::string root = gate_test_root();
    write_file(root + "/root/interfaces", "name=eth0\nip=\"10.0.0.5\"\nmask=255.0.0.0\n");
    EXPECT_EQ(Sys_SetInterfaceIP("192.168.7.7"), 0);
    // Only the ip line changes, and its quotes are kept.
    EXPECT_EQ(read_file(root + "/root/interfaces"), "name=eth0\nip=\"192.168.7.7\"\nmask=255.0.0.0\n");
    // A file too big to rewrite whole is left as it is.
    std::string big(2000, 'x');
    // Twenty lines of 99 characters plus a newline make 2000 bytes, and the ip line brings the
    // file to 2005, too large to rewrite, so the call returns -1 and leaves the file as it was.
    std::string lines;
    for (std::size_t i = 0; i < big.size(); i += 100) lines += big.substr(i, 99) + "\n";
    write_file(root + "/root/interfaces", lines + "ip=1\n");
    EXPECT_EQ(Sys_SetInterfaceIP("1.2.3.4"), -1);
    EXPECT_EQ(read_file(root + "/root/interfaces"), lines + "ip=1\n");
}

TEST(Interfaces, OnlyADottedAddressIsWritten)
{
    std::string root = gate_test_root();
    const std::string before = "name=eth0\nip=\"10.0.0.5\"\nmask=255.0.0.0\n";
    // A quote or a line end would break the file's line; a long text would lose its closing quote.
    const std::string long_text(80, '9');
    // Each case starts from the same file and must return -1 with the file untouched: an embedded
    // quote, an embedded newline, 80 digits and empty text.
    for (const char* address : {"1.2.3.4\"; reboot; \"", "1.2.3.4\nmask=0.0.0.0", long_text.c_str(), ""}) {
        write_file(root + "/root/interfaces", before);
        EXPECT_EQ(Sys_SetInterfaceIP(address), -1) << address;
        EXPECT_EQ(read_file(root + "/root/interfaces"), before) << address;
    }
    EXPECT_EQ(Sys_SetInterfaceIP(nullptr), -1);
}

TEST(SwitchByAddr, FirstSoftswitchWithThePort)
{
    // Every softswitch gets port 5060 except index 2, which gets 5070.
    for (int i = 0; i < kMaxSwitchAddr; ++i) g_sSysCfgInfo.m_sSysServer.m_sServerAddr[i].port = 5060 + (i == 2 ? 10 : 0);
    IPV4_ADDRESS a{"1.1.1.1", 5070};
    // 5070 matches only index 2, 5060 is first matched at index 0, port 1 matches none and gives
    // -1, as does null.
    EXPECT_EQ(Sys_GetSwitchEnumByAddr(&a), 2);
    a.port = 5060;
    EXPECT_EQ(Sys_GetSwitchEnumByAddr(&a), 0);
    a.port = 1;
    EXPECT_EQ(Sys_GetSwitchEnumByAddr(&a), -1);
    EXPECT_EQ(Sys_GetSwitchEnumByAddr(nullptr), -1);
}

TEST(QueryLayer, CheckedCountTellsNoRowsFromABusyDatabase)
{
    std::string root = gate_test_root();
    make_db(root);
    Database db = Query_Connect("/var/www/QVD.db");
    ASSERT_NE(db, nullptr);
    // A 20 ms busy timeout keeps the reads that must fail short.
    sqlite3_busy_timeout(db, 20);
    Dataset none = Query_Open(db, "SELECT * FROM TB_USER WHERE USER_CHN = 7;");
    Dataset two = Query_Open(db, "SELECT * FROM TB_USER;");
    EXPECT_EQ(Query_RecCountChecked(none), 0);
    EXPECT_EQ(Query_RecCountChecked(two), 2);

    sqlite3* web = nullptr;
    ASSERT_EQ(sqlite3_open((root + "/var/www/QVD.db").c_str(), &web), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(web, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    // When busy, the plain count gives 0, the same as a query with no rows, while the checked
    // count gives -1; a null dataset also gives -1.
    EXPECT_EQ(Query_RecCount(two), 0);           // the plain count cannot tell...
    EXPECT_EQ(Query_RecCountChecked(two), -1);   // ...the checked one can
    EXPECT_EQ(Query_RecCountChecked(nullptr), -1);
    sqlite3_exec(web, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(web);
    // After the rollback the same dataset counts its two rows again.
    EXPECT_EQ(Query_RecCountChecked(two), 2);
    Query_Close(none);
    Query_Close(two);
    Query_Disconnect(db);
}

}  // namespace
