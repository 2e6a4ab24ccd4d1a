/* The statements of the database output, the buffers and the per-event
 * queue they are built in, and the schema version check.
 *
 * Every statement is written once below.  A "?" stands for a text bound as
 * a parameter, a name in backquotes is an identifier that a server reserves
 * (MariaDB reserves `schema` and `ref_system_id`), and the printf
 * conversions take numbers and fixed table names.  At start-up each
 * instance turns them into its backend's syntax once: PostgreSQL numbers
 * its placeholders "$1", "$2", ... and needs no quote for these names; an
 * ODBC source quotes with the character its driver reports. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "output-plugins/database/backend.h"
#include "output-plugins/database/database.h"
#include "util.h"

// A minimum, not an exact match: CheckDBVersion ends the process for version 106 and accepts 107
// and 108 alike.
#define DB_REQUIRED_SCHEMA_VERSION 107

// The entries are matched to DbStatementId by position alone, so a new id needs its text at the
// same place in this list. An id left without a text would put a null pointer at the end of the
// array, which Rewrite would then read through. The arguments a caller passes must follow the
// conversions here in order and width: ip_src is "%lu" and takes an unsigned long, sid is "%u" and
// takes an unsigned.
static const char *const statement_templates[DB_STMT_COUNT] = {
    /* DB_STMT_SCHEMA_VERSION */ "SELECT vseq FROM `schema`",
    /* DB_STMT_BEGIN */ "BEGIN;",
    /* DB_STMT_COMMIT */ "COMMIT;",
    /* DB_STMT_ROLLBACK */ "ROLLBACK;",
    /* DB_STMT_SENSOR_SELECT */
    "SELECT sid   FROM sensor  WHERE hostname = ?    AND interface = ?    AND detail = %u    AND encoding = %u"
    "    AND filter IS NULL",
    /* DB_STMT_SENSOR_SELECT_ANY_FILTER */
    "SELECT sid   FROM sensor  WHERE hostname = ?    AND interface = ?    AND detail = %u    AND encoding = %u",
    /* DB_STMT_SENSOR_INSERT */
    "INSERT INTO sensor (hostname, interface, detail, encoding, last_cid) VALUES (?,?,%u,%u, 0);",
    /* DB_STMT_LAST_CID_SELECT */ "SELECT last_cid   FROM sensor  WHERE sid = %u",
    /* DB_STMT_MAX_CID */ "SELECT MAX(cid) FROM %s WHERE sid='%u';",
    /* DB_STMT_LAST_CID_UPDATE */ "UPDATE sensor SET last_cid = %u WHERE sid = %u;",
    /* DB_STMT_EVENT_INSERT */ "INSERT INTO event (sid,cid,signature,timestamp) VALUES (%u, %u, %u, ?);",
    /* DB_STMT_IPHDR_FULL */
    "INSERT INTO iphdr (sid, cid, ip_src, ip_dst, ip_ver, ip_hlen, ip_tos, ip_len, ip_id, ip_flags, ip_off,"
    "ip_ttl, ip_proto, ip_csum) VALUES (%u,%u,%lu,%lu,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u);",
    /* DB_STMT_IPHDR_FAST */ "INSERT INTO iphdr (sid, cid, ip_src, ip_dst, ip_proto) VALUES (%u,%u,%lu,%lu,%u);",
    /* DB_STMT_TCPHDR_FULL */
    "INSERT INTO tcphdr (sid, cid, tcp_sport, tcp_dport, tcp_seq, tcp_ack, tcp_off, tcp_res, tcp_flags, "
    "tcp_win, tcp_csum, tcp_urp) VALUES (%u,%u,%u,%u,%lu,%lu,%u,%u,%u,%u,%u,%u);",
    /* DB_STMT_TCPHDR_FAST */ "INSERT INTO tcphdr (sid,cid,tcp_sport,tcp_dport,tcp_flags) VALUES (%u,%u,%u,%u,%u);",
    /* DB_STMT_UDPHDR_FULL */
    "INSERT INTO udphdr (sid, cid, udp_sport, udp_dport, udp_len, udp_csum) VALUES (%u, %u, %u, %u, %u, %u);",
    /* DB_STMT_UDPHDR_FAST */ "INSERT INTO udphdr (sid, cid, udp_sport, udp_dport) VALUES (%u, %u, %u, %u);",
    /* DB_STMT_ICMPHDR_FULL */
    "INSERT INTO icmphdr (sid, cid, icmp_type, icmp_code, icmp_csum, icmp_id, icmp_seq) VALUES "
    "(%u,%u,%u,%u,%u,%u,%u);",
    /* DB_STMT_ICMPHDR_FAST */ "INSERT INTO icmphdr (sid, cid, icmp_type, icmp_code) VALUES (%u,%u,%u,%u);",
    /* DB_STMT_OPT_INSERT */
    "INSERT INTO opt (sid,cid,optid,opt_proto,opt_code,opt_len,opt_data) VALUES (%u,%u,%u,%u,%u,%u,?);",
    /* DB_STMT_DATA_INSERT */ "INSERT INTO data (sid,cid,data_payload) VALUES (%u,%u,?);",
    /* DB_STMT_SIGNATURE_SELECT */
    "SELECT sig_id FROM signature WHERE (sig_sid  = '%u') AND (sig_gid  = '%u') AND (sig_rev  = '%u') AND "
    "(sig_class_id = '%u') AND (sig_priority = '%u') AND (sig_name = ?); ",
    /* DB_STMT_SIGNATURE_SELECT_NO_NAME */
    "SELECT sig_id FROM signature WHERE (sig_sid  = '%u') AND (sig_gid  = '%u') AND (sig_rev  = '%u') AND "
    "(sig_class_id = '%u') AND (sig_priority = '%u');",
    /* DB_STMT_SIGNATURE_INSERT */
    "INSERT INTO signature (sig_sid, sig_gid, sig_rev, sig_class_id, sig_priority, sig_name) VALUES "
    "('%u','%u','%u','%u','%u',?);",
    /* DB_STMT_SIGNATURE_UPDATE */
    "UPDATE signature SET sig_class_id = '%u',sig_priority = '%u',sig_rev = '%u' WHERE sig_id = '%u'; ",
    /* DB_STMT_SIGNATURE_PULL */
    "SELECT sig_id, sig_sid, sig_gid,sig_rev, sig_class_id, sig_priority, sig_name FROM signature;",
    /* DB_STMT_SIG_CLASS_PULL */ "SELECT sig_class_id, sig_class_name FROM sig_class ORDER BY sig_class_id ASC; ",
    /* DB_STMT_SIG_CLASS_INSERT */ "INSERT INTO sig_class (sig_class_name) VALUES (?);",
    /* DB_STMT_SIG_CLASS_SELECT */ "SELECT sig_class_id FROM sig_class WHERE sig_class_name = ?;",
    /* DB_STMT_REF_SYSTEM_PULL */ "SELECT `ref_system_id`, ref_system_name FROM reference_system;",
    /* DB_STMT_REF_SYSTEM_INSERT */ "INSERT INTO reference_system (ref_system_name) VALUES (?);",
    /* DB_STMT_REF_SYSTEM_SELECT */ "SELECT `ref_system_id` FROM reference_system WHERE ref_system_name = ?;",
    /* DB_STMT_REFERENCE_PULL */ "SELECT ref_id, `ref_system_id`, ref_tag FROM reference; ",
    /* DB_STMT_REFERENCE_INSERT */ "INSERT INTO reference (`ref_system_id`,ref_tag) VALUES ('%u',?);",
    /* DB_STMT_REFERENCE_SELECT */ "SELECT ref_id FROM reference WHERE `ref_system_id` = '%u' AND ref_tag = ?;",
    /* DB_STMT_SIG_REFERENCE_PULL */ "SELECT ref_id, sig_id, ref_seq FROM sig_reference ORDER BY sig_id,ref_seq;",
    /* DB_STMT_SIG_REFERENCE_INSERT, followed by rows apart by commas and ";" */
    "INSERT INTO sig_reference (ref_id,sig_id,ref_seq) VALUES ",
    /* DB_STMT_SIG_REFERENCE_ROW */ "('%u','%u','%u')",
    /* DB_STMT_SIG_REFERENCE_SELECT */
    "SELECT ref_id FROM sig_reference WHERE (ref_id = '%u') AND (sig_id = '%u') AND (ref_seq='%u');",
};

const char *DatabaseStatementTemplate(DbStatementId id)
{
    // Returns the shared text with its "?" and backquotes still in place; the form a backend can
    // run is in data->stmt. The id is not range checked here.
    return statement_templates[id];
}

/* ---- statements in the backend's syntax --------------------------------- */

static char *Rewrite(const char *tmpl, int numbered, char quote)
{
    // Numbering starts again at 1 for each statement. With numbered set, "VALUES (?,?,%u,%u, 0);"
    // becomes "VALUES ($1,$2,%u,%u, 0);": the printf conversions pass through untouched, because
    // the numbers are filled in later by FormatV. Each "?" and each backquote is replaced wherever
    // it stands, so a template cannot hold either one as literal text.
    std::string out;
    int n = 0;
    for (const char *c = tmpl; *c != '\0'; c++) {
        if (*c == '?' && numbered)
            out += "$" + std::to_string(++n);
        else if (*c == '`') {
            // A quote of 0 drops the backquotes and leaves the bare name.
            if (quote != 0)
                out += quote;
        } else
            out += *c;
    }
    return TavikStrdup(out.c_str());
}

// Runs after the backend has connected, as Connect does it, because an ODBC source supplies
// ident_quote and that has to be known before the texts are built. Freeing the old texts first
// lets a second connect rebuild them without leaking; it also means data->stmt must hold only null
// or heap pointers on entry.
void DatabaseBuildStatements(DatabaseData *data)
{
    DatabaseFreeStatements(data);
    char quote = '`';
    if (data->dbtype_id == DB_POSTGRESQL)
        quote = 0;
    else if (data->dbtype_id == DB_ODBC)
        quote = data->ident_quote;
    int numbered = data->backend != nullptr && data->backend->numbered_params;
    for (int i = 0; i < DB_STMT_COUNT; i++)
        data->stmt[i] = Rewrite(statement_templates[i], numbered, quote);
}

void DatabaseFreeStatements(DatabaseData *data)
{
    // The loop variable is a reference to the array element, so the null is stored in data->stmt
    // itself. A later DatabaseFormat then returns -1 and DatabaseBindForm returns 1 instead of
    // using freed memory.
    for (char *&s : data->stmt) {
        free(s);
        s = nullptr;
    }
}

/* The conversions of the statement texts: %u and %lu take numbers, %s a
 * table name; a conversion in quotes is a number all the same. */
enum class Conversion {
    None,
    Percent,
    Number,
    // Kept apart from Number because va_arg has to read an unsigned long here; reading the wrong
    // width would spoil this argument and possibly those after it.
    Long,
    Name,
    Other
};

// Classifies the text at c and sets the step to the next piece: 1 for an ordinary character, 2 for
// "%u", 3 for "%lu". Both callers advance by that length, and both stop at Other, where the length
// need not cover the whole conversion.
static Conversion ConversionAt(const char *c, size_t *length)
{
    if (c[0] != '%') {
        *length = 1;
        return Conversion::None;
    }
    *length = 2;
    switch (c[1]) {
    case '%': return Conversion::Percent;
    case 'u': return Conversion::Number;
    case 's': return Conversion::Name;
    case 'l':
        // Reading c[2] stays within the string, since c[1] is known to be 'l' and not the
        // terminator.
        if (c[2] == 'u') {
            *length = 3;
            return Conversion::Long;
        }
        return Conversion::Other;
    default: return Conversion::Other;
    }
}

/* Keeps the numbers the arguments give the statement's conversions. */
static void KeepNumbers(const char *text, int id, va_list ap, DbFormat *format)
{
    format->id = id;
    format->count = 0;
    size_t length;
    for (const char *c = text; *c != '\0'; c += length) {
        Conversion k = ConversionAt(c, &length);
        if (k == Conversion::None || k == Conversion::Percent)
            continue;
        // A table name cannot be kept as a number, and neither can more than DB_MAX_NUMBERS
        // values. The id of -1 then marks the format as holding no usable statement, the same mark
        // an empty queue slot carries. The statement text itself is still formatted as usual.
        if (k == Conversion::Name || k == Conversion::Other || format->count == DB_MAX_NUMBERS) {
            format->id = -1;
            return;
        }
        format->number[format->count++] =
            k == Conversion::Long ? va_arg(ap, unsigned long) : va_arg(ap, unsigned);
    }
}

// Returns 0 when the whole statement fitted, 1 when it was cut short, and -1 when the arguments
// are unusable or formatting failed. A caller has to treat both non-zero values as a statement
// that must not be sent.
static int FormatV(DatabaseData *data, DbFormat *format, char *buf, u_int32_t size, int id,
                   va_list ap)
{
    if (data == nullptr || buf == nullptr || size == 0 || id < 0 || id >= DB_STMT_COUNT || data->stmt[id] == nullptr)
        return -1;
    if (format != nullptr) {
        va_list numbers;
        // Walking the arguments uses them up, so KeepNumbers gets a copy and vsnprintf below still
        // starts at the first one.
        va_copy(numbers, ap);
        KeepNumbers(data->stmt[id], id, numbers, format);
        va_end(numbers);
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = vsnprintf(buf, size, data->stmt[id], ap);
#pragma GCC diagnostic pop
    if (n < 0) {
        buf[0] = '\0';
        return -1;
    }
    // vsnprintf returns the length the full text needs, without its terminator. With a size of
    // 100, 99 characters fit, while a result of 100 already means the last one was lost.
    return (u_int32_t)n >= size ? 1 : 0;
}

int DatabaseFormat(DatabaseData *data, char *buf, u_int32_t size, int id, ...)
{
    va_list ap;
    va_start(ap, id);
    int r = FormatV(data, nullptr, buf, size, id, ap);
    va_end(ap);
    return r;
}

// Does the same as DatabaseFormat and also records the statement id and its numbers in format, so
// that a backend can bind them as values instead of sending them inside the text.
int DatabaseFormatKept(DatabaseData *data, DbFormat *format, char *buf, u_int32_t size, int id, ...)
{
    va_list ap;
    va_start(ap, id);
    int r = FormatV(data, format, buf, size, id, ap);
    va_end(ap);
    return r;
}

// Turns a statement into one where numbers and texts are all "?" placeholders, with is_text
// telling them apart in order. "`ref_system_id` = '%u' AND ref_tag = ?" becomes "`ref_system_id` =
// ? AND ref_tag = ?" with is_text 0, 1 and a count of 2. It returns 1 for a statement with a table
// name or with more than max placeholders, and text and count may then be partly filled. A "$1" is
// copied as ordinary text and not counted.
int DatabaseBindForm(DatabaseData *data, int id, std::string *text, u_int8_t *is_text,
                     u_int32_t max, u_int32_t *count)
{
    if (data == nullptr || id < 0 || id >= DB_STMT_COUNT || data->stmt[id] == nullptr)
        return 1;
    text->clear();
    *count = 0;
    size_t length;
    for (const char *c = data->stmt[id]; *c != '\0'; c += length) {
        Conversion k = ConversionAt(c, &length);
        if (k == Conversion::Name || k == Conversion::Other)
            return 1;
        // The result is not passed through printf again, so a doubled percent sign has to become a
        // single one here.
        if (k == Conversion::Percent) {
            *text += '%';
            continue;
        }
        bool text_mark = k == Conversion::None && *c == '?';
        if (k == Conversion::None && !text_mark) {
            *text += *c;
            continue;
        }
        if (*count == max)
            return 1;
        is_text[(*count)++] = text_mark ? 1 : 0;
        /* a quoted number becomes the placeholder itself */
        bool quoted = !text_mark && !text->empty() && text->back() == '\'' && c[length] == '\'';
        // The opening quote is already in the output and is taken back; the longer step skips the
        // closing one. Left in place, the quotes would make '?' a string literal instead of a
        // placeholder.
        if (quoted) {
            text->pop_back();
            length++;
        }
        *text += '?';
    }
    return 0;
}

/* ---- statement buffers and the per-event queue -------------------------- */

void DatabaseCleanSelect(DatabaseData *data)
{
    if (data != nullptr && data->SQL_SELECT != nullptr && data->SQL_SELECT_SIZE > 0)
        memset(data->SQL_SELECT, 0, data->SQL_SELECT_SIZE);
}

void DatabaseCleanInsert(DatabaseData *data)
{
    if (data != nullptr && data->SQL_INSERT != nullptr && data->SQL_INSERT_SIZE > 0)
        memset(data->SQL_INSERT, 0, data->SQL_INSERT_SIZE);
}

// Gives each of the MAX_QUERY_NUM slots its own buffer of DATABASE_BUFFER_SIZE bytes, which is
// reused from event to event until SQL_Finalize. The array pointer is overwritten without a free,
// so an existing queue has to be finalized first.
u_int32_t SQL_Initialize(DatabaseData *data)
{
    if (data == nullptr)
        return 1;
    data->SQL.query_total = MAX_QUERY_NUM;
    data->SQL.query_count = 0;
    data->SQL.query_array = static_cast<SQLQuery *>(TavikAlloc(sizeof(SQLQuery) * MAX_QUERY_NUM));
    for (u_int32_t i = 0; i < MAX_QUERY_NUM; i++) {
        data->SQL.query_array[i].text = static_cast<char *>(TavikAlloc(DATABASE_BUFFER_SIZE));
        data->SQL.query_array[i].format.id = -1;
    }
    return 0;
}

u_int32_t SQL_Finalize(DatabaseData *data)
{
    if (data == nullptr)
        return 1;
    if (data->SQL.query_array != nullptr) {
        // Runs over query_total, not query_count, because unused slots own a buffer too. With the
        // pointer and both counts reset afterwards, a second call frees nothing and the slot
        // getters return null.
        for (u_int32_t i = 0; i < data->SQL.query_total; i++)
            free(data->SQL.query_array[i].text);
        free(data->SQL.query_array);
    }
    data->SQL.query_array = nullptr;
    data->SQL.query_total = 0;
    data->SQL.query_count = 0;
    return 0;
}

// Hands out the next slot and counts it as used at once, even if the caller then fails to fill it.
// Null means the queue is full or not set up.
SQLQuery *SQL_GetNextQuery(DatabaseData *data)
{
    if (data == nullptr || data->SQL.query_array == nullptr || data->SQL.query_count >= data->SQL.query_total)
        return nullptr;
    return &data->SQL.query_array[data->SQL.query_count++];
}

SQLQuery *SQL_GetQueryByPos(DatabaseData *data, u_int32_t pos)
{
    // The bound is the size of the queue, not the number of slots in use, so a position past
    // SQL_GetMaxQuery still yields a slot, just an empty one.
    if (data == nullptr || data->SQL.query_array == nullptr || pos >= data->SQL.query_total)
        return nullptr;
    return &data->SQL.query_array[pos];
}

u_int32_t SQL_GetMaxQuery(DatabaseData *data)
{
    return data != nullptr ? data->SQL.query_count : 0;
}

u_int32_t SQL_Cleanup(DatabaseData *data)
{
    if (data == nullptr)
        return 1;
    /* Only the bytes a statement used can be non-zero, so clearing them
     * keeps every slot all zero without touching the whole buffer. */
    for (u_int32_t i = 0; i < data->SQL.query_count; i++) {
        SQLQuery *q = &data->SQL.query_array[i];
        // strnlen stops at the end of the statement, but bound texts lie behind its terminator and
        // only q->used covers those. A statement of 50 characters with one bound text of 5 has 51
        // bytes by the first measure and 57 by the second, and all 57 are cleared.
        size_t used = strnlen(q->text, DATABASE_BUFFER_SIZE);
        if (used < DATABASE_BUFFER_SIZE)
            used++;
        if (q->used > used)
            used = q->used;
        memset(q->text, 0, used);
        q->used = 0;
        q->param_count = 0;
        q->format.id = -1;
        q->format.count = 0;
    }
    data->SQL.query_count = 0;
    return 0;
}

// Stores a text in the same buffer, right behind the statement, and points the next parameter at
// it. After a 60 character statement, used starts at 61; binding "eth0" puts it at offset 61 with
// its terminator at 65 and moves used to 66. The statement has to be complete before the first
// bind, since writing a longer one afterwards would run over the bound texts. The pointers hold
// until the slot is cleaned or freed.
u_int32_t SQL_QueryBindText(SQLQuery *query, const char *text, u_int32_t length)
{
    if (query == nullptr || text == nullptr || query->param_count >= DB_MAX_PARAMS)
        return 1;
    if (query->used == 0)
        query->used = (u_int32_t)strnlen(query->text, DATABASE_BUFFER_SIZE) + 1;
    // The first test comes before the subtraction because both values are unsigned: an
    // unterminated buffer gives a used of DATABASE_BUFFER_SIZE + 1, and the difference would wrap
    // to a huge number. A text that fills the rest exactly, terminator included, is accepted.
    if (query->used > DATABASE_BUFFER_SIZE || DATABASE_BUFFER_SIZE - query->used < length + 1)
        return 1;
    char *at = query->text + query->used;
    memcpy(at, text, length);
    at[length] = '\0';
    query->param[query->param_count].text = at;
    query->param[query->param_count].length = length;
    query->param_count++;
    query->used += length + 1;
    return 0;
}

/* ---- schema version check ---------------------------------------------- */

static const char *CreationScript(DatabaseData *data)
{
    switch (data->dbtype_id) {
    case DB_MYSQL:
        return "schemas/create_mysql.sql";
    case DB_POSTGRESQL:
        return "schemas/create_postgresql.sql";
    // An ODBC source does not tell this code which database is behind it, so both scripts are
    // named. The line break and indent fit the text into the messages of CheckDBVersion.
    default:
        return "schemas/create_mysql.sql or schemas/create_postgresql.sql (the one of the\n"
               "          database behind the data source)";
    }
}

// Returns 1 when the query fails and leaves the decision to the caller, but ends the process
// itself when the schema is missing or too old. It needs the statements that Connect builds.
int CheckDBVersion(DatabaseData *data)
{
    if (data == nullptr)
        return 1;
    DatabaseCleanSelect(data);
    if (DatabaseFormat(data, data->SQL_SELECT, data->SQL_SELECT_SIZE, DB_STMT_SCHEMA_VERSION) != 0)
        data->DBschema_version = -1;
    else {
        u_int32_t version = 0;
        if (Select(data->SQL_SELECT, nullptr, 0, data, &version) != 0) {
            ErrorMessage("ERROR database: executing Select() with Query [%s] \n", data->SQL_SELECT);
            return 1;
        }
        data->DBschema_version = (int)version;
    }

    // The field holds -1 when the query text could not be built. This test and the one for 0 come
    // before the comparison with the required version, because both values are also below 107 and
    // would otherwise be reported as an old schema.
    if (data->DBschema_version == -1)
        FatalError("database Unable to construct query - output error or truncation\n");

    char advice[1024];
    TavikSnprintf(advice, sizeof(advice),
                  "          Please run the database creation script for your database\n"
                  "          type, %s, on a new database,\n"
                  "          and read the database section of the README.\n",
                  CreationScript(data));

    if (data->DBschema_version == 0)
        FatalError("database: The underlying database has not been initialized correctly.  This\n"
                   "          version of corvane requires version %d of the DB schema.  Your DB\n"
                   "          doesn't appear to have any records in the 'schema' table.\n%s",
                   DB_REQUIRED_SCHEMA_VERSION, advice);

    if (data->DBschema_version < DB_REQUIRED_SCHEMA_VERSION)
        FatalError("database: The underlying database seems to be running an older version of\n"
                   "          the DB schema (current version=%d, required minimum version= %d).\n\n"
                   "          If you have an existing database with events logged by a previous\n"
                   "          version of corvane, this database must first be upgraded to the latest\n"
                   "          schema.  Otherwise create a new database instance with the creation\n"
                   "          script, %s; the README's database section\n"
                   "          says how.\n",
                   data->DBschema_version, DB_REQUIRED_SCHEMA_VERSION, CreationScript(data));
    return 0;
}
