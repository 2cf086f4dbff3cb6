/*
 * The instrumentation inside the embedded engine: the registry against the list of
 * instrumented functions, the handler swap over hand-built function and class tables
 * (as a thread-safe engine has them: one shared class table, one function table per
 * thread), the replacement handlers' paths, and the span-detail setters.
 */
#include "ext_engine_env.h"
#include "instrumentation/instrumentation.h"
#include "instrumentation/wyr_instrumentation.h"
#include "wyr_spans.h"
#include "wyr_strings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

/* The list of instrumented functions in registry order: number, key, recorded class and
 * function where they differ from the key (else none), component, enabling directive
 * (none: never enabled), operation flag. */
struct expected_row {
    // The 1-based position in the list; the test checks it against the index.
    uint32_t number;
    const char *key;
    // Null here means the recorded class is the part of the key before "::", or no class for a
    // plain function key.
    const char *recorded_class;
    const char *recorded_function;
    const char *component;
    // Null means no directive; such rows are expected to build disabled.
    const char *directive;
    uint32_t operation_flag;
};

// The keys are lower case, and the recorded names restore the case where it differs from the key.
// Rows 139 and 140 (Oracle connect) carry no directive, so they are the ones expected to build
// disabled.
const expected_row expected_rows[] = {
    {1, "cassandra\\defaultcluster::connect", "Cassandra\\DefaultCluster", "connect", "Cassandra",
     "wyr.capture_cassandra", 1},
    {2, "cassandra\\cluster\\builder::build", "Cassandra\\Cluster\\Builder", "build", "Cassandra",
     "wyr.capture_cassandra", 1},
    {3, "cassandra\\cluster\\builder::withport", "Cassandra\\Cluster\\Builder", "withPort", "Cassandra",
     "wyr.capture_cassandra", 1},
    {4, "cassandra\\cluster\\builder::withcontactpoints", "Cassandra\\Cluster\\Builder", "withContactPoints",
     "Cassandra", "wyr.capture_cassandra", 1},
    {5, "cassandra\\defaultsession::execute", "Cassandra\\DefaultSession", "execute", "Cassandra",
     "wyr.capture_cassandra", 1},
    {6, "cassandra\\defaultsession::executeasync", "Cassandra\\DefaultSession", "executeAsync", "Cassandra",
     "wyr.capture_cassandra", 1},
    {7, "cassandra\\batchstatement::add", "Cassandra\\BatchStatement", "add", "Cassandra",
     "wyr.capture_cassandra", 1},
    {8, "cassandra\\simplestatement::__construct", "Cassandra\\SimpleStatement", "__construct", "Cassandra",
     "wyr.capture_cassandra", 1},
    {9, "curl_init", nullptr, nullptr, "HTTP", "wyr.capture_http", 0},
    {10, "curl_exec", nullptr, nullptr, "HTTP", "wyr.capture_http", 1},
    {11, "curl_setopt", nullptr, nullptr, "HTTP", "wyr.capture_http", 0},
    {12, "curl_multi_init", nullptr, nullptr, "HTTP", "wyr.capture_http", 0},
    {13, "curl_multi_add_handle", nullptr, nullptr, "HTTP", "wyr.capture_http", 0},
    {14, "curl_multi_exec", nullptr, nullptr, "HTTP", "wyr.capture_http", 0},
    {15, "curl_multi_remove_handle", nullptr, nullptr, "HTTP", "wyr.capture_http", 0},
    {16, "curl_multi_close", nullptr, nullptr, "HTTP", "wyr.capture_http", 0},
    {17, "curl_setopt_array", nullptr, nullptr, "HTTP", "wyr.capture_http", 0},
    {18, "memcache_connect", nullptr, nullptr, "Memcache", "wyr.capture_memcached", 1},
    {19, "memcache_pconnect", nullptr, nullptr, "Memcache", "wyr.capture_memcached", 1},
    {20, "memcache_add_server", nullptr, nullptr, "Memcache", "wyr.capture_memcached", 0},
    {21, "memcache_add", nullptr, nullptr, "Memcache", "wyr.capture_memcached", 1},
    {22, "memcache_set", nullptr, nullptr, "Memcache", "wyr.capture_memcached", 1},
    {23, "memcache_replace", nullptr, nullptr, "Memcache", "wyr.capture_memcached", 1},
    {24, "memcache_get", nullptr, nullptr, "Memcache", "wyr.capture_memcached", 1},
    {25, "memcache_delete", nullptr, nullptr, "Memcache", "wyr.capture_memcached", 1},
    {26, "memcache_increment", nullptr, nullptr, "Memcache", "wyr.capture_memcached", 1},
    {27, "memcache_decrement", nullptr, nullptr, "Memcache", "wyr.capture_memcached", 1},
    {28, "memcache::connect", nullptr, nullptr, "Memcache", "wyr.capture_memcached", 1},
    {29, "memcache::pconnect", nullptr, nullptr, "Memcache", "wyr.capture_memcached", 1},
    {30, "memcache::addserver", nullptr, nullptr, "Memcache", "wyr.capture_memcached", 0},
    {31, "memcache::add", nullptr, nullptr, "Memcache", "wyr.capture_memcached", 1},
    {32, "memcache::set", nullptr, nullptr, "Memcache", "wyr.capture_memcached", 1},
    {33, "memcache::replace", nullptr, nullptr, "Memcache", "wyr.capture_memcached", 1},
    {34, "memcache::get", nullptr, nullptr, "Memcache", "wyr.capture_memcached", 1},
    {35, "memcache::delete", nullptr, nullptr, "Memcache", "wyr.capture_memcached", 1},
    {36, "memcache::increment", nullptr, nullptr, "Memcache", "wyr.capture_memcached", 1},
    {37, "memcache::decrement", nullptr, nullptr, "Memcache", "wyr.capture_memcached", 1},
    {38, "memcached::addserver", "memcached", "addServer", "Memcached", "wyr.capture_memcached", 0},
    {39, "memcached::add", nullptr, nullptr, "Memcached", "wyr.capture_memcached", 1},
    {40, "memcached::addbykey", "memcached", "addByKey", "Memcached", "wyr.capture_memcached", 1},
    {41, "memcached::append", nullptr, nullptr, "Memcached", "wyr.capture_memcached", 1},
    {42, "memcached::appendbykey", "memcached", "appendByKey", "Memcached", "wyr.capture_memcached", 1},
    {43, "memcached::cas", nullptr, nullptr, "Memcached", "wyr.capture_memcached", 1},
    {44, "memcached::casbykey", "memcached", "casByKey", "Memcached", "wyr.capture_memcached", 1},
    {45, "memcached::decrement", nullptr, nullptr, "Memcached", "wyr.capture_memcached", 1},
    {46, "memcached::delete", nullptr, nullptr, "Memcached", "wyr.capture_memcached", 1},
    {47, "memcached::deletebykey", "memcached", "deleteByKey", "Memcached", "wyr.capture_memcached", 1},
    {48, "memcached::get", nullptr, nullptr, "Memcached", "wyr.capture_memcached", 1},
    {49, "memcached::getbykey", "memcached", "getByKey", "Memcached", "wyr.capture_memcached", 1},
    {50, "memcached::getdelayed", "memcached", "getDelayed", "Memcached", "wyr.capture_memcached", 1},
    {51, "memcached::getdelayedbykey", "memcached", "getDelayedByKey", "Memcached", "wyr.capture_memcached",
     1},
    {52, "memcached::getmulti", "memcached", "getMulti", "Memcached", "wyr.capture_memcached", 1},
    {53, "memcached::getmultibykey", "memcached", "getMultiByKey", "Memcached", "wyr.capture_memcached", 1},
    {54, "memcached::increment", nullptr, nullptr, "Memcached", "wyr.capture_memcached", 1},
    {55, "memcached::prepend", nullptr, nullptr, "Memcached", "wyr.capture_memcached", 1},
    {56, "memcached::prependbykey", "memcached", "prependByKey", "Memcached", "wyr.capture_memcached", 1},
    {57, "memcached::replace", nullptr, nullptr, "Memcached", "wyr.capture_memcached", 1},
    {58, "memcached::replacebykey", "memcached", "replaceByKey", "Memcached", "wyr.capture_memcached", 1},
    {59, "memcached::set", nullptr, nullptr, "Memcached", "wyr.capture_memcached", 1},
    {60, "memcached::setbykey", "memcached", "setByKey", "Memcached", "wyr.capture_memcached", 1},
    {61, "memcached::setmulti", "memcached", "setMulti", "Memcached", "wyr.capture_memcached", 1},
    {62, "memcached::setmultibykey", "memcached", "setMultiByKey", "Memcached", "wyr.capture_memcached", 1},
    {63, "mysql_connect", nullptr, nullptr, "MySQL", "wyr.capture_mysql", 1},
    {64, "mysql_query", nullptr, nullptr, "MySQL", "wyr.capture_mysql", 1},
    {65, "mysql_db_query", nullptr, nullptr, "MySQL", "wyr.capture_mysql", 1},
    {66, "mysql_unbuffered_query", nullptr, nullptr, "MySQL", "wyr.capture_mysql", 1},
    {67, "mysql_close", nullptr, nullptr, "MySQL", "wyr.capture_mysql", 0},
    {68, "mysql_pconnect", nullptr, nullptr, "MySQL", "wyr.capture_mysql", 1},
    {69, "mysql_select_db", nullptr, nullptr, "MySQL", "wyr.capture_mysql", 1},
    {70, "mysqli_init", nullptr, nullptr, "MySQLi", "wyr.capture_mysql", 0},
    {71, "mysqli_multi_query", nullptr, nullptr, "MySQLi", "wyr.capture_mysql", 1},
    {72, "mysqli_prepare", nullptr, nullptr, "MySQLi", "wyr.capture_mysql", 0},
    {73, "mysqli_query", nullptr, nullptr, "MySQLi", "wyr.capture_mysql", 1},
    {74, "mysqli_real_query", nullptr, nullptr, "MySQLi", "wyr.capture_mysql", 1},
    {75, "mysqli_stmt_prepare", nullptr, nullptr, "MySQLi", "wyr.capture_mysql", 0},
    {76, "mysqli_connect", nullptr, nullptr, "MySQLi", "wyr.capture_mysql", 1},
    {77, "mysqli_real_connect", nullptr, nullptr, "MySQLi", "wyr.capture_mysql", 1},
    {78, "mysqli_close", nullptr, nullptr, "MySQLi", "wyr.capture_mysql", 0},
    {79, "mysqli_commit", nullptr, nullptr, "MySQLi", "wyr.capture_mysql", 1},
    {80, "mysqli_options", nullptr, nullptr, "MySQLi", "wyr.capture_mysql", 0},
    {81, "mysqli_select_db", nullptr, nullptr, "MySQLi", "wyr.capture_mysql", 1},
    {82, "mysqli_stmt_bind_param", nullptr, nullptr, "MySQLi", "wyr.capture_mysql", 0},
    {83, "mysqli_stmt_execute", nullptr, nullptr, "MySQLi", "wyr.capture_mysql", 1},
    {84, "mysqli_stmt_init", nullptr, nullptr, "MySQLi", "wyr.capture_mysql", 0},
    {85, "mysqli::multi_query", nullptr, nullptr, "MySQLi", "wyr.capture_mysql", 1},
    {86, "mysqli::prepare", nullptr, nullptr, "MySQLi", "wyr.capture_mysql", 0},
    {87, "mysqli::query", nullptr, nullptr, "MySQLi", "wyr.capture_mysql", 1},
    {88, "mysqli::real_query", nullptr, nullptr, "MySQLi", "wyr.capture_mysql", 1},
    {89, "mysqli::connect", nullptr, nullptr, "MySQLi", "wyr.capture_mysql", 1},
    {90, "mysqli::__construct", nullptr, nullptr, "MySQLi", "wyr.capture_mysql", 1},
    {91, "mysqli::real_connect", nullptr, nullptr, "MySQLi", "wyr.capture_mysql", 1},
    {92, "mysqli::commit", nullptr, nullptr, "MySQLi", "wyr.capture_mysql", 1},
    {93, "mysqli::options", nullptr, nullptr, "MySQLi", "wyr.capture_mysql", 0},
    {94, "mysqli::select_db", nullptr, nullptr, "MySQLi", "wyr.capture_mysql", 1},
    {95, "mysqli::stmt_init", nullptr, nullptr, "MySQLi", "wyr.capture_mysql", 0},
    {96, "mysqli::close", nullptr, nullptr, "MySQLi", "wyr.capture_mysql", 0},
    {97, "mysqli_stmt::bind_param", nullptr, nullptr, "MySQLi", "wyr.capture_mysql", 0},
    {98, "mysqli_stmt::__construct", nullptr, nullptr, "MySQLi", "wyr.capture_mysql", 1},
    {99, "mysqli_stmt::execute", nullptr, nullptr, "MySQLi", "wyr.capture_mysql", 1},
    {100, "mysqli_stmt::prepare", nullptr, nullptr, "MySQLi", "wyr.capture_mysql", 0},
    {101, "pdo::prepare", "PDO", "prepare", "PDO", "wyr.capture_pdo", 0},
    {102, "pdo::exec", "PDO", "exec", "PDO", "wyr.capture_pdo", 1},
    {103, "pdo::query", "PDO", "query", "PDO", "wyr.capture_pdo", 1},
    {104, "pdo::__construct", "PDO", "__construct", "PDO", "wyr.capture_pdo", 1},
    {105, "pdostatement::execute", "PDOStatement", "execute", "PDO", "wyr.capture_pdo", 1},
    {106, "pdostatement::fetch", "PDOStatement", "fetch", "PDO", "wyr.capture_pdo", 0},
    {107, "pg_connect", nullptr, nullptr, "Postgres", "wyr.capture_postgres", 1},
    {108, "pg_pconnect", nullptr, nullptr, "Postgres", "wyr.capture_postgres", 1},
    {109, "pg_send_query", nullptr, nullptr, "Postgres", "wyr.capture_postgres", 1},
    {110, "pg_query", nullptr, nullptr, "Postgres", "wyr.capture_postgres", 1},
    {111, "pg_query_params", nullptr, nullptr, "Postgres", "wyr.capture_postgres", 1},
    {112, "pg_prepare", nullptr, nullptr, "Postgres", "wyr.capture_postgres", 0},
    {113, "pg_close", nullptr, nullptr, "Postgres", "wyr.capture_postgres", 0},
    {114, "pg_execute", nullptr, nullptr, "Postgres", "wyr.capture_postgres", 1},
    {115, "redis::connect", nullptr, nullptr, "Redis", "wyr.capture_redis", 1},
    {116, "redis::pconnect", nullptr, nullptr, "Redis", "wyr.capture_redis", 1},
    {117, "redis::open", nullptr, nullptr, "Redis", "wyr.capture_redis", 1},
    {118, "redis::popen", nullptr, nullptr, "Redis", "wyr.capture_redis", 1},
    {119, "redis::close", nullptr, nullptr, "Redis", "wyr.capture_redis", 0},
    {120, "redis::select", nullptr, nullptr, "Redis", "wyr.capture_redis", 1},
    {121, "redis::del", nullptr, nullptr, "Redis", "wyr.capture_redis", 1},
    {122, "redis::delete", nullptr, nullptr, "Redis", "wyr.capture_redis", 1},
    {123, "redis::get", nullptr, nullptr, "Redis", "wyr.capture_redis", 1},
    {124, "redis::set", nullptr, nullptr, "Redis", "wyr.capture_redis", 1},
    {125, "redis::setex", nullptr, nullptr, "Redis", "wyr.capture_redis", 1},
    {126, "redis::setnx", nullptr, nullptr, "Redis", "wyr.capture_redis", 1},
    {127, "redis::incr", nullptr, nullptr, "Redis", "wyr.capture_redis", 1},
    {128, "redis::incrby", nullptr, nullptr, "Redis", "wyr.capture_redis", 1},
    {129, "redis::decr", nullptr, nullptr, "Redis", "wyr.capture_redis", 1},
    {130, "redis::decrby", nullptr, nullptr, "Redis", "wyr.capture_redis", 1},
    {131, "redis::lset", nullptr, nullptr, "Redis", "wyr.capture_redis", 1},
    {132, "redis::lrem", nullptr, nullptr, "Redis", "wyr.capture_redis", 1},
    {133, "redis::lindex", nullptr, nullptr, "Redis", "wyr.capture_redis", 1},
    {134, "redis::hset", nullptr, nullptr, "Redis", "wyr.capture_redis", 1},
    {135, "redis::hsetnx", nullptr, nullptr, "Redis", "wyr.capture_redis", 1},
    {136, "redis::hget", nullptr, nullptr, "Redis", "wyr.capture_redis", 1},
    {137, "redis::hmset", nullptr, nullptr, "Redis", "wyr.capture_redis", 1},
    {138, "redis::hmget", nullptr, nullptr, "Redis", "wyr.capture_redis", 1},
    {139, "oci_connect", nullptr, nullptr, "Oracle", nullptr, 1},
    {140, "oci_pconnect", nullptr, nullptr, "Oracle", nullptr, 1},
    {141, "oci_parse", nullptr, nullptr, "Oracle", "wyr.capture_oracle", 1},
    {142, "oci_execute", nullptr, nullptr, "Oracle", "wyr.capture_oracle", 1},
    {143, "sqlsrv_connect", nullptr, nullptr, "MSSQL", "wyr.capture_mssql", 1},
    {144, "sqlsrv_query", nullptr, nullptr, "MSSQL", "wyr.capture_mssql", 1},
    {145, "sqlsrv_prepare", nullptr, nullptr, "MSSQL", "wyr.capture_mssql", 0},
    {146, "sqlsrv_fetch_array", nullptr, nullptr, "MSSQL", "wyr.capture_mssql", 0},
    {147, "sqlsrv_execute", nullptr, nullptr, "MSSQL", "wyr.capture_mssql", 1},
    {148, "sqlsrv_close", nullptr, nullptr, "MSSQL", "wyr.capture_mssql", 0},
    {149, "curl_reset", nullptr, nullptr, "HTTP", "wyr.capture_http", 0},
    {150, "curl_copy_handle", nullptr, nullptr, "HTTP", "wyr.capture_http", 0},
};

std::string str_or_none(const char *s)
{
    return s ? std::string(s) : std::string("<none>");
}

// Walks the live registry list and compares keys exactly. It returns null when no entry matches,
// so a mistyped key fails the calling test with a null dereference rather than a clean message.
instrumentation_entry *entry_for(const char *key)
{
    for (instrumentation_entry *e = instrumentation_registry_head; e; e = e->next) {
        if (strcmp(e->key, key) == 0) {
            return e;
        }
    }
    return nullptr;
}

TEST(InstrumentationRegistry, RowsFollowTheListOfInstrumentedFunctions)
{
    // Checks the table length first so the loop below cannot read past expected_rows.
    ASSERT_EQ(sizeof expected_rows / sizeof expected_rows[0], (size_t)INSTRUMENTATION_ENTRY_COUNT);
    for (size_t i = 0; i < INSTRUMENTATION_ENTRY_COUNT; i++) {
        const expected_row &want = expected_rows[i];
        const instrumentation_row &row = instrumentation_rows[i];
        SCOPED_TRACE(want.key);
        EXPECT_EQ(want.number, i + 1);
        EXPECT_EQ(row.number, want.number);
        EXPECT_STREQ(row.key, want.key);
        /* Where the list names no recorded names, they are the key's parts. */
        std::string key = want.key;
        size_t sep = key.find("::");
        std::string cls = want.recorded_class ? want.recorded_class
                                              : (sep == std::string::npos ? "<none>" : key.substr(0, sep));
        std::string fn = want.recorded_function ? want.recorded_function
                                                : (sep == std::string::npos ? key : key.substr(sep + 2));
        EXPECT_EQ(str_or_none(row.recorded_class), cls);
        EXPECT_EQ(str_or_none(row.recorded_function), fn);
        EXPECT_STREQ(row.component, want.component);
        // The directive is looked up through the row's family index, so rows of one family share
        // one directive.
        EXPECT_EQ(str_or_none(instrumentation_families[row.family].directive), str_or_none(want.directive));
        EXPECT_EQ(row.operation_flag, want.operation_flag);
    }
}

TEST(InstrumentationRegistry, ListRunsFromTheLastEntryToTheFirstWithOneSlotAndHandlerEach)
{
    // The head is the entry for the last row, so the expected number counts down from
    // INSTRUMENTATION_ENTRY_COUNT. It must reach exactly 0 at the end, which proves the list holds
    // one entry per row with no gaps or extras.
    uint32_t expected_number = INSTRUMENTATION_ENTRY_COUNT;
    for (instrumentation_entry *e = instrumentation_registry_head; e; e = e->next, expected_number--) {
        SCOPED_TRACE(e->key);
        ASSERT_GE(expected_number, 1u);
        // ASSERT, not EXPECT, because the lines below dereference e->row.
        ASSERT_EQ(e->row, &instrumentation_rows[expected_number - 1]);
        EXPECT_STREQ(e->key, e->row->key);
        EXPECT_EQ(e->slot, &instrumentation_slot[expected_number - 1]);
        EXPECT_EQ(e->replacement, instrumentation_replacements[expected_number - 1]);
        // follows is a plain 0 or 1 copy of the RECIPE_FOLLOWS bit in the row's recipe.
        EXPECT_EQ(e->follows, (e->row->recipe.flags & RECIPE_FOLLOWS) ? 1u : 0u);
        /* The directives hold their defaults (all on) in the test engine. */
        EXPECT_EQ(e->enabled, e->row->family == FAMILY_ORACLE_CONNECT ? 0u : 1u);
        // Compares each entry with every later one, so the check is quadratic in the entry count.
        // It requires each entry's replacement handler to be distinct from all others.
        for (instrumentation_entry *other = e->next; other; other = other->next) {
            ASSERT_NE(other->replacement, e->replacement);
        }
    }
    EXPECT_EQ(expected_number, 0u);
}

TEST(InstrumentationRegistry, DirectivesAreReadAtBuildAndASecondBuildChangesNothing)
{
    // A build while a registry already exists must leave the same head in place rather than build
    // a second list.
    instrumentation_entry *head = instrumentation_registry_head;
    instrumentation_registry_build();
    EXPECT_EQ(instrumentation_registry_head, head);

    WYR_G(capture_mysql) = 0;
    WYR_G(capture_memcached) = 0;
    // Plants a pointer in slot 0 so that the free below is seen to clear the slots; the loop
    // checks every slot.
    instrumentation_slot[0] = entry_for("cassandra\\defaultcluster::connect");
    instrumentation_registry_free();
    EXPECT_EQ(instrumentation_registry_head, nullptr);
    for (instrumentation_entry *slot : instrumentation_slot) {
        ASSERT_EQ(slot, nullptr);
    }
    // The build runs while capture_mysql and capture_memcached are 0, and both are switched back
    // to 1 before the enabled flags are checked. So the flags reflect the directives as they stood
    // at build time.
    instrumentation_registry_build();
    WYR_G(capture_mysql) = 1;
    WYR_G(capture_memcached) = 1;
    for (instrumentation_entry *e = instrumentation_registry_head; e; e = e->next) {
        uint32_t n = e->row->number;
        // Rows 18 to 62 are the Memcache and Memcached rows, 63 to 100 the MySQL and MySQLi rows,
        // and 139 and 140 the Oracle connect rows without a directive.
        bool off = (n >= 18 && n <= 62) || (n >= 63 && n <= 100) || n == 139 || n == 140;
        EXPECT_EQ(e->enabled, off ? 0u : 1u) << e->key;
    }
    instrumentation_registry_free();
    instrumentation_registry_build();
    // Freeing and building again with the directives back on re-enables the MySQLi rows.
    EXPECT_EQ(entry_for("mysqli::query")->enabled, 1u);
}

TEST(InstrumentationRegistry, KeyParts)
{
    struct {
        const char *key;
        const char *cls;
        const char *method;
    } cases[] = {
        {"curl_exec", nullptr, "curl_exec"},
        {"mysqli::real_connect", "mysqli", "real_connect"},
        {"cassandra\\cluster\\builder::build", "cassandra\\cluster\\builder", "build"},
        {"", nullptr, ""},
        {nullptr, nullptr, nullptr},
    };
    // Both parts come back as newly allocated strings, or null, and are freed here. A key without
    // "::" yields a null class and the whole key as method. An empty key yields a null class and
    // an empty method. A null key yields null for both.
    for (auto &c : cases) {
        char *cls = registry_key_class_part(c.key);
        char *method = registry_key_method_part(c.key);
        EXPECT_EQ(str_or_none(cls), str_or_none(c.cls)) << str_or_none(c.key);
        EXPECT_EQ(str_or_none(method), str_or_none(c.method)) << str_or_none(c.key);
        free(cls);
        free(method);
    }
}

/* ---- the swap and the handlers over hand-built tables -------------------------------- */

int engine_calls = 0;

// Stands in for the engine's own handler. It counts its calls and returns 42, so a test can see
// the replacement pass the call and its return value through.
void ZEND_FASTCALL engine_handler(INTERNAL_FUNCTION_PARAMETERS)
{
    (void)execute_data;
    engine_calls++;
    RETVAL_LONG(42);
}

// Counts the call, then leaves by zend_bailout's long jump. The test uses it to see the
// replacement handler let a bailout continue outward.
void ZEND_FASTCALL bailing_handler(INTERNAL_FUNCTION_PARAMETERS)
{
    (void)execute_data;
    (void)return_value;
    engine_calls++;
    zend_bailout();
}

// A zeroed record with only its type and handler set. The caller frees it with free.
zend_function *internal_record(instrumentation_handler handler)
{
    zend_function *f = (zend_function *)calloc(1, sizeof(zend_function));
    f->type = ZEND_INTERNAL_FUNCTION;
    f->internal_function.handler = handler;
    return f;
}

// Thread one's table holds curl_init (internal), curl_exec (a user function) and mysqli_init
// (internal, its entry disabled in SetUp). Thread two's table holds its own curl_init record. The
// class table holds redis with get only. The globals the tests change are saved in SetUp and
// restored in TearDown.
class InstrumentationSwap : public ::testing::Test {
protected:
    /* Thread one's and thread two's function tables, and the shared class table. */
    HashTable functions_one, functions_two, classes;
    zend_class_entry redis_ce;
    zend_function *curl_init_one, *curl_init_two, *curl_exec_user, *mysqli_init_one, *redis_get;
    zend_op_array user_function;
    int32_t saved_span_limit = 0, saved_internal = 0;
    uint32_t saved_tracking = 0;

    void SetUp() override
    {
        zend_hash_init(&functions_one, 8, NULL, NULL, 0);
        zend_hash_init(&functions_two, 8, NULL, NULL, 0);
        zend_hash_init(&classes, 8, NULL, NULL, 0);
        // Zeroed first so every class-entry field except the method table reads as zero.
        memset(&redis_ce, 0, sizeof redis_ce);
        zend_hash_init(&redis_ce.function_table, 8, NULL, NULL, 0);
        curl_init_one = internal_record(engine_handler);
        curl_init_two = internal_record(engine_handler);
        mysqli_init_one = internal_record(engine_handler);
        redis_get = internal_record(engine_handler);
        curl_exec_user = (zend_function *)calloc(1, sizeof(zend_function));
        curl_exec_user->type = ZEND_USER_FUNCTION;
        zend_hash_str_add_ptr(&functions_one, "curl_init", 9, curl_init_one);
        zend_hash_str_add_ptr(&functions_one, "curl_exec", 9, curl_exec_user);
        zend_hash_str_add_ptr(&functions_one, "mysqli_init", 11, mysqli_init_one);
        zend_hash_str_add_ptr(&functions_two, "curl_init", 9, curl_init_two);
        /* Redis with get but without set, as an older client would have it. */
        zend_hash_str_add_ptr(&redis_ce.function_table, "get", 3, redis_get);
        zend_hash_str_add_ptr(&classes, "redis", 5, &redis_ce);
        // Disabled here to exercise the enabled check; TearDown turns it back on.
        entry_for("mysqli_init")->enabled = 0;
        engine_calls = 0;
        saved_tracking = WYR_G(tracking_enabled);
        saved_internal = WYR_G(track_zend_execute_internal);
        saved_span_limit = WYR_G(span_limit);
        // Each test starts with no open or finished spans.
        wyr_test_spans_reset();
    }

    void TearDown() override
    {
        wyr_test_spans_reset();
        WYR_G(tracking_enabled) = saved_tracking;
        WYR_G(track_zend_execute_internal) = saved_internal;
        WYR_G(span_limit) = saved_span_limit;
        // Reset because the gating test switches request_active off for one of its cases.
        WYR_G(request_active) = 1;
        // Undoes whatever a swap pass bound on each entry, so the next test starts from an unbound
        // registry. enabled goes back to its build-time value, which is off only for the Oracle
        // connect family.
        for (instrumentation_entry *e = instrumentation_registry_head; e; e = e->next) {
            *e->slot = NULL;
            e->saved_handler = NULL;
            e->installed = 0;
            e->enabled = e->row->family == FAMILY_ORACLE_CONNECT ? 0 : 1;
        }
        // The tables were created without a destructor, so destroying them leaves the records
        // alone; those are freed just below.
        zend_hash_destroy(&functions_one);
        zend_hash_destroy(&functions_two);
        zend_hash_destroy(&classes);
        zend_hash_destroy(&redis_ce.function_table);
        for (zend_function *f : {curl_init_one, curl_init_two, curl_exec_user, mysqli_init_one, redis_get}) {
            free(f);
        }
    }

    // Turns on the three globals the gating test shows must all allow a call before it is
    // recorded. The span limit is set to the given value.
    static void track(int32_t span_limit)
    {
        WYR_G(tracking_enabled) = 1;
        WYR_G(track_zend_execute_internal) = 1;
        WYR_G(span_limit) = span_limit;
    }

    /* Calls a record's handler as the engine would; the result is the return value. */
    static zval call(zend_function *record)
    {
        // The frame is zeroed and the result starts as IS_UNDEF. A handler that never writes a
        // return value therefore leaves it undefined, which the empty-slot test relies on.
        zend_execute_data frame;
        memset(&frame, 0, sizeof frame);
        zval result;
        ZVAL_UNDEF(&result);
        record->internal_function.handler(&frame, &result);
        return result;
    }

    static int finished_count()
    {
        // Counts by walking the finished-span list from its head.
        int n = 0;
        for (span_node *s = WYR_G(finished_spans); s; s = s->next) {
            n++;
        }
        return n;
    }
};

TEST_F(InstrumentationSwap, FirstPassBindsEnabledInternalRecordsOnly)
{
    // One pass over both tables with both install flags. After it, a bound entry's slot points
    // back to the entry, saved_handler holds the engine's handler, and the record's handler is the
    // entry's replacement.
    instrumentation_swap_pass(&functions_one, &classes, INSTALL_METHODS | INSTALL_FUNCTIONS);

    instrumentation_entry *curl_init = entry_for("curl_init");
    EXPECT_EQ(curl_init->installed, 1u);
    EXPECT_EQ(*curl_init->slot, curl_init);
    EXPECT_EQ(curl_init->saved_handler, (instrumentation_handler)engine_handler);
    EXPECT_EQ(curl_init_one->internal_function.handler, curl_init->replacement);

    instrumentation_entry *redis_get_entry = entry_for("redis::get");
    EXPECT_EQ(redis_get_entry->installed, 1u);
    EXPECT_EQ(redis_get->internal_function.handler, redis_get_entry->replacement);

    /* A user function, a disabled entry, a missing method and a missing class. */
    EXPECT_EQ(entry_for("curl_exec")->installed, 0u);
    EXPECT_EQ(entry_for("mysqli_init")->installed, 0u);
    // The disabled entry's record keeps the engine's handler untouched.
    EXPECT_EQ(mysqli_init_one->internal_function.handler, (instrumentation_handler)engine_handler);
    EXPECT_EQ(entry_for("redis::set")->installed, 0u);
    // redis has no set method, so the slot is never filled.
    EXPECT_EQ(*entry_for("redis::set")->slot, nullptr);
    EXPECT_EQ(entry_for("memcached::get")->installed, 0u);
}

TEST_F(InstrumentationSwap, AnotherThreadSwapsItsOwnFunctionCopiesWithoutRebinding)
{
    instrumentation_swap_pass(&functions_one, &classes, INSTALL_METHODS | INSTALL_FUNCTIONS);
    instrumentation_entry *curl_init = entry_for("curl_init");
    instrumentation_entry *redis_get_entry = entry_for("redis::get");

    /* Thread two: its own copy of curl_init, the shared class table not passed again. */
    instrumentation_swap_pass(&functions_two, NULL, INSTALL_FUNCTIONS);
    EXPECT_EQ(curl_init_two->internal_function.handler, curl_init->replacement);
    // The saved handler and slot from the first pass are kept. Thread two's record is only
    // switched to the same replacement.
    EXPECT_EQ(curl_init->saved_handler, (instrumentation_handler)engine_handler);
    EXPECT_EQ(*curl_init->slot, curl_init);

    /* Passing a table again never wraps the replacement in itself. */
    instrumentation_swap_pass(&functions_one, &classes, INSTALL_METHODS | INSTALL_FUNCTIONS);
    // Had the second pass saved the handler it found, saved_handler would now be the replacement
    // itself, and a call would recurse into it. It still holds the engine's handler.
    EXPECT_EQ(curl_init->saved_handler, (instrumentation_handler)engine_handler);
    EXPECT_EQ(redis_get_entry->saved_handler, (instrumentation_handler)engine_handler);

    /* A functions-only pass leaves methods alone. */
    zend_function *other_get = internal_record(engine_handler);
    // A fresh, unswapped get record replaces the old one in the class. A pass with only
    // INSTALL_FUNCTIONS leaves it alone even though the class table is passed.
    zend_hash_str_update_ptr(&redis_ce.function_table, "get", 3, other_get);
    instrumentation_swap_pass(NULL, &classes, INSTALL_FUNCTIONS);
    EXPECT_EQ(other_get->internal_function.handler, (instrumentation_handler)engine_handler);
    free(other_get);

    /* Both threads' calls reach the engine's handler exactly once. */
    WYR_G(tracking_enabled) = 0;
    // With tracking off, each call goes straight to the saved handler: two calls make two engine
    // calls, each returning 42.
    zval r1 = call(curl_init_one);
    zval r2 = call(curl_init_two);
    EXPECT_EQ(engine_calls, 2);
    EXPECT_EQ(Z_LVAL(r1), 42);
    EXPECT_EQ(Z_LVAL(r2), 42);
}

TEST_F(InstrumentationSwap, UntrackedAndGatedCallsRunTheEngineHandlerOnly)
{
    instrumentation_swap_pass(&functions_one, &classes, INSTALL_METHODS | INSTALL_FUNCTIONS);
    struct {
        const char *what;
        uint32_t tracking;
        int32_t internal;
        int32_t span_limit;
        uint32_t finished;
        uint32_t request_active;
    } cases[] = {
        {"untracked", 0, 1, 100, 0, 1},
        {"internal calls not tracked", 1, 0, 100, 0, 1},
        {"limit reached", 1, 1, 3, 3, 1},
        {"limit 0", 1, 1, 0, 0, 1},
        {"negative limit (signed comparison)", 1, 1, -1, 0, 1},
        {"after request end", 1, 1, 100, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        wyr_test_spans_reset();
        engine_calls = 0;
        WYR_G(tracking_enabled) = c.tracking;
        WYR_G(track_zend_execute_internal) = c.internal;
        WYR_G(span_limit) = c.span_limit;
        // The finished and held counts are both preset to the case's value.
        WYR_G(finished_span_count) = c.finished;
        WYR_G(held_span_count) = c.finished;
        WYR_G(request_active) = c.request_active;
        zval r = call(curl_init_one);
        // Put back at once, since the other cases and TearDown expect an active request.
        WYR_G(request_active) = 1;
        EXPECT_EQ(engine_calls, 1);
        EXPECT_EQ(Z_TYPE(r), IS_LONG);
        EXPECT_EQ(WYR_G(finished_spans), nullptr);
        // The engine still runs once, its value comes through, and no span is added or counted.
        EXPECT_EQ(WYR_G(finished_span_count), c.finished);
    }
}

TEST_F(InstrumentationSwap, TrackedCallBecomesAKeptSpanNamedAfterItsRow)
{
    instrumentation_swap_pass(&functions_one, &classes, INSTALL_METHODS | INSTALL_FUNCTIONS);
    track(100);
    zval r = call(curl_init_one);
    zval r2 = call(redis_get);
    EXPECT_EQ(Z_LVAL(r), 42);
    EXPECT_EQ(Z_LVAL(r2), 42);
    EXPECT_EQ(engine_calls, 2);
    ASSERT_EQ(finished_count(), 2);
    // Finished spans are added at the head, so the head is the later redis get and the curl_init
    // span follows it. A key without a class records no class name.
    span_node *get = WYR_G(finished_spans);
    span_node *init = get->next;
    EXPECT_EQ(str_or_none(init->detail.class_name), "<none>");
    EXPECT_STREQ(init->detail.function_name, "curl_init");
    EXPECT_STREQ(init->detail.component, "HTTP");
    EXPECT_EQ(init->detail.operation_flag, 0u);
    EXPECT_EQ(init->detail.keep_flag, 1u);
    EXPECT_STREQ(get->detail.class_name, "redis");
    EXPECT_STREQ(get->detail.function_name, "get");
    EXPECT_STREQ(get->detail.component, "Redis");
    EXPECT_EQ(get->detail.operation_flag, 1u);
    // No span is left current after the calls, so each span was closed before its handler
    // returned.
    EXPECT_EQ(WYR_G(current_span), nullptr);

    /* The limit counts finished spans: one more span fits under a limit of 3. */
    WYR_G(span_limit) = 3;
    call(curl_init_one);
    call(curl_init_one);
    EXPECT_EQ(finished_count(), 3);
    EXPECT_EQ(engine_calls, 4);
}

TEST_F(InstrumentationSwap, BailoutIsRaisedAgainOnBothPaths)
{
    instrumentation_swap_pass(&functions_one, &classes, INSTALL_METHODS | INSTALL_FUNCTIONS);
    instrumentation_entry *curl_init = entry_for("curl_init");
    // Swapped in after the pass, so the replacement's next call goes to a handler that bails out.
    curl_init->saved_handler = bailing_handler;
    for (uint32_t tracked : {0u, 1u}) {
        SCOPED_TRACE(tracked ? "recorded" : "fall-back");
        wyr_test_spans_reset();
        track(100);
        WYR_G(tracking_enabled) = tracked;
        // The outer jump buffer is saved to check that the replacement's own handling of the
        // bailout leaves EG(bailout) as it found it.
        JMP_BUF *outer = EG(bailout);
        int caught = 0;
        zend_try
        {
            call(curl_init_one);
        }
        zend_catch
        {
            caught = 1;
        }
        zend_end_try();
        EXPECT_EQ(caught, 1);
        EXPECT_EQ(EG(bailout), outer);
        // When tracked, the span opened before the bailout is left running as the current span;
        // the untracked path opens none.
        if (tracked) {
            /* The span stays open until request end closes it. */
            span_node *open = WYR_G(current_span);
            ASSERT_NE(open, nullptr);
            EXPECT_EQ(open->state, (uint32_t)SPAN_STATE_RUNNING);
            EXPECT_STREQ(open->detail.function_name, "curl_init");
        } else {
            EXPECT_EQ(WYR_G(current_span), nullptr);
        }
    }
    // One engine call per case, both made before the bailout.
    EXPECT_EQ(engine_calls, 2);
    /* The bailout marked the shutdown unclean; this test engine goes on. */
    CG(unclean_shutdown) = 0;
}

TEST_F(InstrumentationSwap, EmptySlotReturnsWithoutCallingTheEngine)
{
    instrumentation_swap_pass(&functions_one, &classes, INSTALL_METHODS | INSTALL_FUNCTIONS);
    *entry_for("curl_init")->slot = NULL;
    track(100);
    zval r = call(curl_init_one);
    EXPECT_EQ(engine_calls, 0);
    EXPECT_EQ(Z_TYPE(r), IS_UNDEF);
    EXPECT_EQ(WYR_G(finished_spans), nullptr);
}

TEST(InstrumentationOnce, ConcurrentCallersRunThePassOnceAndWaitForIt)
{
    /* Static, since the pass takes no arguments; set anew for each run of the test
     * (gtest_repeat runs it again in the same process). */
    static std::atomic<int> runs;
    static std::atomic<int> finished;
    runs = 0;
    finished = 0;
    // plat_run_once's flag, expected to read 1 once the pass has run.
    uint32_t done = 0;
    auto slow_pass = []() {
        runs++;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        finished++;
    };
    int seen_by_second = -1;
    // The second caller starts 10 ms in, while the first is still inside its 50 ms pass. finished
    // read right after the second returns shows that caller waited for the pass to end, and runs
    // shows the pass ran only once.
    std::thread first([&] { plat_run_once(&done, slow_pass); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::thread second([&] {
        plat_run_once(&done, slow_pass);
        seen_by_second = finished.load();
    });
    first.join();
    second.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(seen_by_second, 1);
    EXPECT_EQ(done, 1u);
}

/* ---- span-detail setters -------------------------------------------------------------- */

class SpanDetailSetters : public ::testing::Test {
protected:
    span_node *node = nullptr;
    span_detail *d = nullptr;
    void SetUp() override
    {
        // Each test gets a fresh node; its detail is what the setters write, and TearDown frees
        // the node.
        node = span_node_new();
        ASSERT_NE(node, nullptr);
        d = &node->detail;
    }
    void TearDown() override
    {
        span_node_free(node);
    }

    /* A PHP array value evaluated from an expression. */
    static zval array_of(const char *expression)
    {
        // wyr_test_eval returns 1 on success. The caller owns the array and releases it with
        // zval_ptr_dtor.
        zval v;
        EXPECT_EQ(wyr_test_eval(expression, &v), 1) << expression;
        return v;
    }
};

TEST_F(SpanDetailSetters, CallNamesComponentCutAndKinds)
{
    // The component is cut to 15 bytes: "AComponentLongerThan15" becomes "AComponentLonge". A null
    // class is stored as null.
    span_detail_set_call(d, "mysqli", "real_connect", "AComponentLongerThan15", 1);
    EXPECT_STREQ(d->class_name, "mysqli");
    EXPECT_STREQ(d->function_name, "real_connect");
    EXPECT_STREQ(d->component, "AComponentLonge");
    EXPECT_EQ(d->operation_flag, 1u);
    span_detail_set_call(d, NULL, "curl_init", "HTTP", 0);
    EXPECT_EQ(d->class_name, nullptr);
    EXPECT_STREQ(d->component, "HTTP");

    // An empty host is recorded as "localhost". Setting host and port sets kind 3, and after a
    // null host the host still reads "localhost".
    span_detail_set_host_port(d, "", 3307);
    EXPECT_STREQ(d->host, "localhost");
    EXPECT_EQ(d->port, 3307);
    EXPECT_EQ(d->kind, 3u);
    span_detail_set_host_port(d, NULL, 0);
    EXPECT_STREQ(d->host, "localhost");
    // A null database stores null and leaves kind at 3. A query sets kind 1 even when null, a URL
    // sets kind 2, and clear_kind sets 0.
    span_detail_set_database(d, NULL);
    EXPECT_EQ(d->database, nullptr);
    EXPECT_EQ(d->kind, 3u);
    span_detail_set_query(d, NULL);
    EXPECT_EQ(d->kind, 1u);
    EXPECT_EQ(d->query, nullptr);
    span_detail_set_query(d, "SELECT 1");
    EXPECT_STREQ(d->query, "SELECT 1");
    span_detail_set_url(d, "http://x/");
    EXPECT_EQ(d->kind, 2u);
    EXPECT_STREQ(d->url, "http://x/");
    span_detail_clear_kind(d);
    EXPECT_EQ(d->kind, 0u);
    span_detail_set_function_name(d, "curl_exec");
    EXPECT_STREQ(d->function_name, "curl_exec");
    span_detail_set_http_status(d, 404);
    EXPECT_EQ(d->http_status, 404);
    span_detail_set_keep(d, 1);
    EXPECT_EQ(d->keep_flag, 1u);
    // A null detail is passed; the test only requires the call to return.
    span_detail_set_keep(NULL, 1);

    // Failure 2 sets neither flag, 0 sets the error flag only, and 1 sets the fault flag.
    span_detail_set_failure(d, 2);
    EXPECT_EQ(d->fault_flag + d->error_flag, 0u);
    span_detail_set_failure(d, 0);
    EXPECT_EQ(d->error_flag, 1u);
    EXPECT_EQ(d->fault_flag, 0u);
    span_detail_set_failure(d, 1);
    EXPECT_EQ(d->fault_flag, 1u);
}

TEST_F(SpanDetailSetters, LongTextsAreCutAtACharacterBoundary)
{
    /* 65535 ASCII bytes, then a 3-byte character across the limit. */
    std::string text(SPAN_DETAIL_TEXT_LIMIT - 1, 'a');
    // The 3-byte character would end 2 bytes past the limit, so it is dropped whole and the stored
    // text is the LIMIT-1 'a' bytes.
    text += "\xE2\x82\xAC";
    text += std::string(1000, 'b');
    span_detail_set_query(d, text.c_str());
    EXPECT_EQ(strlen(d->query), (size_t)SPAN_DETAIL_TEXT_LIMIT - 1);
    span_detail_set_url(d, text.c_str());
    span_detail_set_host_port(d, text.c_str(), 1);
    span_detail_set_database(d, text.c_str());
    for (const char *stored : {d->url, d->host, d->database}) {
        EXPECT_EQ(strlen(stored), (size_t)SPAN_DETAIL_TEXT_LIMIT - 1);
    }
    // Here the character ends exactly at the limit, so it is kept and only "tail" is cut: the
    // stored text is LIMIT bytes long.
    std::string exact(SPAN_DETAIL_TEXT_LIMIT - 3, 'a');
    exact += "\xE2\x82\xAC";
    span_detail_set_query(d, (exact + "tail").c_str());
    EXPECT_EQ(std::string(d->query), exact);
    // Short text with a 2-byte character is stored unchanged.
    span_detail_set_query(d, "short \xC3\xA9");
    EXPECT_STREQ(d->query, "short \xC3\xA9");
}

TEST_F(SpanDetailSetters, RequestHeaderListBecomesAnObject)
{
    struct {
        const char *list;
        const char *json;
    } cases[] = {
        /* Only what curl sends: a line without a colon, or with nothing after it (which
         * takes curl's own header away), is not; "Name;" sends the name empty; each line
         * of an element is a header of its own; an element ends at its first NUL; one that
         * only some curl versions send is not recorded. */
        {"['Accept: text/html', 'X-A:  b', 'X-A: c', 'no colon', 'X-Gone:  ', 'X-Semi;', 'X-Not; sent', ': x']",
         "{\"Accept\":\"text\\/html\",\"X-A\":\"c\",\"X-Semi\":\"\"}"},
        {"[\"X-Two: 2\\r\\nX-Three:  3\\nno colon\\r\\n\", \"X-Empty:\\r\\nX-Four: 4\", \"X-Nul: 5\\0X-Hidden: 6\"]",
         "{\"X-Two\":\"2\",\"X-Three\":\"3\",\"X-Nul\":\"5\"}"}, /* the second only older curl sends */
        {"[]", "[]"},
        {"[1, 2.5, null]", "[]"},
        {"['Authorization: Bearer abc', 'proxy-authorization: Basic x', 'Cookie: a=1', 'Set-Cookie: b=2', "
         "'X-Ok: 1']",
         "{\"Authorization\":\"[masked]\",\"proxy-authorization\":\"[masked]\",\"Cookie\":\"[masked]\","
         "\"Set-Cookie\":\"[masked]\",\"X-Ok\":\"1\"}"},
        {"['Name' . str_repeat('n', 200) . ': v', 'X: ' . str_repeat('v', 300)]",
         nullptr /* checked below */},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.list);
        zval list = array_of(c.list);
        span_detail_set_request_headers(d, &list);
        zval_ptr_dtor(&list);
        // ASSERT, because the comparison below dereferences the text.
        ASSERT_NE(d->request_headers_json, nullptr);
        if (c.json) {
            EXPECT_STREQ(d->request_headers_json, c.json);
        } else {
            // Names are cut to 127 bytes ("Name" plus 123 'n') and values to 255 bytes.
            std::string want =
                "{\"Name" + std::string(123, 'n') + "\":\"v\",\"X\":\"" + std::string(255, 'v') + "\"}";
            EXPECT_EQ(std::string(d->request_headers_json), want);
        }
    }
    /* A value that is not a list sets nothing. */
    std::string before = d->request_headers_json;
    zval not_a_list;
    ZVAL_STRING(&not_a_list, "Accept: */*");
    span_detail_set_request_headers(d, &not_a_list);
    zval_ptr_dtor(&not_a_list);
    EXPECT_EQ(std::string(d->request_headers_json), before);
}

TEST_F(SpanDetailSetters, ResponseHeadersAreMaskedAndBounded)
{
    // The response headers come as a name-to-value array. A lower-case set-cookie is masked, and
    // an integer value stays a JSON number.
    zval headers = array_of("['Content-Type' => 'text/plain', 'set-cookie' => 'sid=1', 'X-N' => 5]");
    span_detail_set_response_headers(d, &headers);
    zval_ptr_dtor(&headers);
    EXPECT_STREQ(d->response_headers_json,
                 "{\"Content-Type\":\"text\\/plain\",\"set-cookie\":\"[masked]\",\"X-N\":5}");
    // A null array leaves the earlier JSON in place.
    span_detail_set_response_headers(d, NULL);
    EXPECT_NE(d->response_headers_json, nullptr);

    /* Too many headers for one text: as many whole members as fit, still valid JSON, an
     * integer name written as the JSON writer writes every integer key. */
    zval many = array_of("[-1 => 'neg'] + array_combine(array_map(fn($i) => \"H$i\", range(1, 2000)), "
                         "array_fill(0, 2000, str_repeat('v', 100)))");
    span_detail_set_response_headers(d, &many);
    zval_ptr_dtor(&many);
    size_t len = strlen(d->response_headers_json);
    EXPECT_LE(len, (size_t)SPAN_DETAIL_TEXT_LIMIT);
    // Ending within 200 bytes of the limit shows the cut stops at the last whole member that fits,
    // not much earlier.
    EXPECT_GT(len, (size_t)SPAN_DETAIL_TEXT_LIMIT - 200);
    EXPECT_EQ(std::string(d->response_headers_json).rfind("{\"-1\":\"neg\",\"H1\":", 0), 0u)
        << std::string(d->response_headers_json).substr(0, 40);
    zval decoded;
    // The stored text is decoded by the engine itself to prove it is valid JSON. Wrapping it in
    // single quotes works because the names and values hold no quote or backslash.
    std::string expression = std::string("count(json_decode('") + d->response_headers_json + "', true))";
    ASSERT_EQ(wyr_test_eval(expression.c_str(), &decoded), 1);
    EXPECT_GT(Z_LVAL(decoded), 500);
    EXPECT_LT(Z_LVAL(decoded), 2000);
}

} // namespace
