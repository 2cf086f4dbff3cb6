/* Connection texts without their secrets: libpq key/value lists and URIs, PDO DSNs. */
#include "instrumentation/connection_string.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <string>

namespace {

std::string stripped(const char *text, connection_text_form form)
{
    char *out = connection_text_without_password(text, strlen(text), form);
    if (!out) {
        return "<none>";
    }
    std::string s(out);
    free(out);
    return s;
}

struct strip_case {
    const char *in;
    const char *out;
};

TEST(ConnectionString, PostgresKeyValueListsLoseTheirSecrets)
{
    const strip_case cases[] = {
        {"host=db port=5432 dbname=shop", "host=db port=5432 dbname=shop"},
        {"host=db port=5432 password=secret user=app", "host=db port=5432 user=app"},
        {"password=secret host=db", "host=db"},
        {"  password=secret host=db", "host=db"},
        {"host=db  password=secret  port=1", "host=db  port=1"},
        {"host=db password=secret", "host=db"},
        /* blanks around "=", quoted values, backslash escapes in and out of quotes */
        {"host=db password = 'se cr\\'et' user=app", "host=db user=app"},
        {"host=db password=se\\ cret user=app", "host=db user=app"},
        {"host=db password='a\\\\' user=app", "host=db user=app"},
        {"host=db\tpassword=x\nuser=app", "host=db\nuser=app"},
        /* every secret setting, any case */
        {"host=db sslpassword=k1 passfile=/home/app/.pgpass user=app", "host=db user=app"},
        {"host=db PASSWORD=x", "host=db"},
        {"host=db pwd=x user=app", "host=db user=app"},
        /* a quote inside an unquoted value is a plain character for libpq */
        {"application_name=it's password=secret", "application_name=it's"},
        {"application_name='a password=b' user=u", "application_name='a password=b' user=u"},
        /* malformed: an open quote takes the rest, text glued to a closing quote goes too */
        {"host=db password='open user=app", "host=db"},
        {"host=db password='a'b user=app", "host=db user=app"},
        {"host=db password=", "host=db"},
        {"host=db password", "host=db password"},
        {"", ""},
    };
    for (const strip_case &c : cases) {
        EXPECT_EQ(stripped(c.in, CONNECTION_TEXT_POSTGRES), c.out) << c.in;
    }
}

TEST(ConnectionString, PostgresUrisLoseTheirSecrets)
{
    const strip_case cases[] = {
        {"postgresql://app:secret@db:5432/shop?sslmode=disable",
         "postgresql://app@db:5432/shop?sslmode=disable"},
        {"postgres://app@db/shop?password=x", "postgres://app@db/shop"},
        {"postgresql://db/shop?password=x&sslpassword=y&application_name=a",
         "postgresql://db/shop?application_name=a"},
        {"postgresql://db/shop?application_name=a&password=x", "postgresql://db/shop?application_name=a"},
        {"postgresql://db/shop?connect_timeout=3&passfile=/p&user=app",
         "postgresql://db/shop?connect_timeout=3&user=app"},
        /* a password holding "@" or "?" unescaped goes whole */
        {"postgresql://app:p@ss?w@db/shop", "postgresql://app@db/shop"},
        /* parameter names are percent-decoded, as libpq reads them */
        {"postgresql://db?%70assword=x&connect_timeout=3", "postgresql://db?connect_timeout=3"},
        {"postgresql://a:b@h1,h2:5433/db", "postgresql://a@h1,h2:5433/db"},
        {"postgresql://db:5432", "postgresql://db:5432"},
        {"postgresql://db/shop?", "postgresql://db/shop?"},
        {"POSTGRESQL://u:s@db", "POSTGRESQL://u@db"},
    };
    for (const strip_case &c : cases) {
        EXPECT_EQ(stripped(c.in, CONNECTION_TEXT_POSTGRES), c.out) << c.in;
    }
}

TEST(ConnectionString, PdoDsnsLoseTheirSecrets)
{
    const strip_case cases[] = {
        {"mysql:host=127.0.0.1;port=3306;dbname=shop", "mysql:host=127.0.0.1;port=3306;dbname=shop"},
        {"mysql:host=db;dbname=shop;password=secret", "mysql:host=db;dbname=shop"},
        {"mysql:password=secret;host=db", "mysql:host=db"},
        {"mysql:pwd=a;pwd=b", "mysql:"},
        {"mysql:host=db;passwords=x;mypassword=y", "mysql:host=db;passwords=x;mypassword=y"},
        {"mysql:host=db;pwd={open;host=x", "mysql:host=db"},
        {"mysql:host=db; password=x;port=1", "mysql:host=db;;port=1"},
        /* pgsql: libpq's rules, ";" read as a blank, URIs too */
        {"pgsql:host=db;port=5432;dbname=shop;user=app;password=secret",
         "pgsql:host=db;port=5432;dbname=shop;user=app"},
        {"pgsql:host=db port=5432 user=app password=secret", "pgsql:host=db port=5432 user=app"},
        {"pgsql:password=secret;host=db", "pgsql:host=db"},
        {"pgsql:host=db;password='a;b c';user=app", "pgsql:host=db;user=app"},
        {"pgsql:host=db;sslpassword=k;user=app", "pgsql:host=db;user=app"},
        {"pgsql:postgresql://app:secret@db/shop", "pgsql:postgresql://app@db/shop"},
        /* pwd, the other drivers' name, in any case */
        {"pgsql:host=127.0.0.1;port=1;pwd=secret3;user=u", "pgsql:host=127.0.0.1;port=1;user=u"},
        {"pgsql:PWD = 'se cret' host=db", "pgsql:host=db"},
        {"pgsql:postgresql://db/shop?pwd=x&user=u", "pgsql:postgresql://db/shop?user=u"},
        /* ODBC braces ("}}" is one "}"), blanks around "=", single quotes with escapes */
        {"odbc:DSN=shop;UID=app;PWD={se;cr}}et};Trusted=no", "odbc:DSN=shop;UID=app;Trusted=no"},
        {"odbc:Driver={SQL Server};Pwd = secret;Server=db", "odbc:Driver={SQL Server};Server=db"},
        {"firebird:dbname=x;Password='a\\';b';role=r", "firebird:dbname=x;role=r"},
        /* nothing to take */
        {"sqlite:/tmp/x.db", "sqlite:/tmp/x.db"},
        {"sqlite::memory:", "sqlite::memory:"},
        {"shop", "shop"},
        {"", ""},
    };
    for (const strip_case &c : cases) {
        EXPECT_EQ(stripped(c.in, CONNECTION_TEXT_PDO_DSN), c.out) << c.in;
    }
}

/* A DSN read from a URI: nothing a data: URI carries, wherever it sits; other URIs as an
 * outgoing call's URL is recorded. */
TEST(ConnectionString, PdoUriDsnsLoseWhatTheyCarry)
{
    const strip_case cases[] = {
        {"uri:data:;base64,bXlzcWw6aG9zdD1kYjtwYXNzd29yZD1z", "uri:data:"},
        {"uri:data:text/plain,pgsql:host=db%3Bpassword=s", "uri:data:"},
        {"URI:DATA:,x", "URI:DATA:"},
        {"uri:data://text/plain;base64,eA==", "uri:data:"},
        {"uri:php://filter/read=convert.base64-decode/resource=data:,eA==",
         "uri:php://filter/read=convert.base64-decode/resource=data:"},
        {"uri:file:///etc/dsn/shop", "uri:file:///etc/dsn/shop"},
        {"uri:/etc/dsn/shop", "uri:/etc/dsn/shop"},
        {"uri:http://app:secret@conf.local/dsn?v=1&token=t", "uri:http://conf.local/dsn?v=1&token=[masked]"},
        {" uri:data:,x", " uri:data:"},
        {"uri:", "uri:"},
    };
    for (const strip_case &c : cases) {
        EXPECT_EQ(stripped(c.in, CONNECTION_TEXT_PDO_DSN), c.out) << c.in;
    }
}

TEST(ConnectionString, CountsBytesNotCharacters)
{
    EXPECT_EQ(connection_text_without_password(NULL, 0, CONNECTION_TEXT_PDO_DSN), nullptr);
    /* Only the given length is read: the secret beyond it is not part of the text. */
    const char text[] = "host=db password=secret";
    char *out = connection_text_without_password(text, 7, CONNECTION_TEXT_POSTGRES);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "host=db");
    free(out);
}

} // namespace
