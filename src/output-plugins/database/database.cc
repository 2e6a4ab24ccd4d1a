/* database: stores events in a MySQL, PostgreSQL or ODBC database.
 *
 *   output database: <log|alert>, <mysql|postgresql|odbc>, key=value ...
 *
 * Every line is an instance of its own.  The line is parsed at configuration
 * time without touching the database; after the privilege drop the instance
 * connects, checks the schema, finds or creates its sensor row, continues
 * the event ids and synchronises its caches.  At exit it records the last
 * event id in its sensor row. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <string>

#include "conf.h"
#include "output-plugins/database/backend.h"
#include "output-plugins/database/cache.h"
#include "output-plugins/database/database.h"
#include "parser.h"
#include "plugbase.h"
#include "process.h"
#include "timefmt.h"
#include "util.h"

// The tables whose highest cid for this sensor is compared with the id kept in the sensor row.
// SynchronizeEventId keeps the largest value it meets, so the order of the names does not matter.
static const char *const max_cid_tables[] = {"data", "event", "icmphdr", "iphdr", "opt", "tcphdr", "udphdr"};

// Gives the backend of a database type, or nullptr when its support was left out by the
// preprocessor or the type is unknown. ParseType and DatabaseInit end the program on nullptr, and
// DatabasePluginPrintData uses the same test to list the types this build supports.
const DatabaseBackend *DatabaseBackendOf(u_int32_t type)
{
    switch (type) {
#ifdef CORVANE_HAVE_MYSQL
    case DB_MYSQL:
        return &database_backend_mysql;
#endif
#ifdef CORVANE_HAVE_POSTGRESQL
    case DB_POSTGRESQL:
        return &database_backend_postgresql;
#endif
#ifdef CORVANE_HAVE_ODBC
    case DB_ODBC:
        return &database_backend_odbc;
#endif
    default:
        return nullptr;
    }
}

// Names a type for the log whether or not its backend is compiled in, so it cannot be used to test
// for support; DatabaseBackendOf does that.
static const char *TypeName(u_int32_t type)
{
    switch (type) {
    case DB_MYSQL:
        return "mysql";
    case DB_POSTGRESQL:
        return "postgresql";
    case DB_ODBC:
        return "odbc";
    default:
        return "unknown";
    }
}

/* ---- arguments ------------------------------------------------------------ */

DatabaseData *InitDatabaseData(char *args)
{
    if (args == nullptr) {
        ErrorMessage("ERROR database: you must supply arguments for database plugin\n");
        DatabasePrintUsage();
        FatalError("%s", "");
    }
    DatabaseData *data = static_cast<DatabaseData *>(TavikAlloc(sizeof(DatabaseData)));
    // The line is copied because strtok_r later cuts it in place. The parsed settings (host, user,
    // password and the like) are pointers into this copy, so it must live as long as the instance
    // and is freed only at exit.
    data->args = TavikStrdup(args);
    return data;
}

// Reports a malformed line, prints the usage text and ends the program. Callers use the pointer
// they have just tested without a further check, so this must not return. The message is built in
// a fixed buffer and cut when it is longer than 1023 characters.
[[noreturn]] static void UsageError(const char *format, ...) CV_PRINTF(1, 2);
static void UsageError(const char *format, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    ErrorMessage("%s", buf);
    DatabasePrintUsage();
    FatalError("%s", "");
}

// True when the text begins with the word, whatever the case, so "MySQL" and "mysql5" both match
// "mysql". A null text matches nothing, which lets callers pass a missing token. As a longer key
// also matches its shorter beginning, keys that share a start have to be tested longest first.
static int Prefix(const char *text, const char *word)
{
    return text != nullptr && strncasecmp(text, word, strlen(word)) == 0;
}

// Ends start-up for a type that is known but cannot be used here. ParseType reaches it for mssql
// and oracle, which have no backend at all, and for the other types when their backend is not
// compiled in.
static void NotCompiled(const char *type)
{
    ErrorMessage("ERROR database: '%s' support is not compiled into this build of tavik\n\n", type);
    FatalError("If you want support for the '%s' database type, you need a build of corvane\n"
               "          with '%s' support: its client library must be installed when the\n"
               "          build is configured (cmake finds it and says which database types\n"
               "          it found).  This build has no '%s' support; a database without a\n"
               "          client library of its own can be reached through an ODBC data source.\n",
               type, type, type);
}

// Sets dbtype_id from the second argument or ends the program; it returns only with a type that
// has a backend.
static void ParseType(DatabaseData *data, const char *type)
{
    if (Prefix(type, "mysql"))
        data->dbtype_id = DB_MYSQL;
    else if (Prefix(type, "postgresql"))
        data->dbtype_id = DB_POSTGRESQL;
    else if (Prefix(type, "odbc"))
        data->dbtype_id = DB_ODBC;
    else if (Prefix(type, "mssql") || Prefix(type, "oracle"))
        NotCompiled(type);
    else
        FatalError("database '%s' is an unknown database type.  The supported\n"
                   "          databases include: MySQL (mysql), PostgreSQL (postgresql),\n"
                   "          ODBC (odbc), Oracle (oracle), and Microsoft SQL Server (mssql)\n",
                   type);
    // The names above are accepted in every build, so whether the chosen type is really available
    // is settled here.
    if (DatabaseBackendOf(data->dbtype_id) == nullptr)
        NotCompiled(type);
}

/* A value that a key needs; a key at the end of the line has none. */
static const char *Needed(const char *key, const char *value)
{
    // Ends the program for a missing value, so the callers can compare or convert the result
    // directly. Keys that merely store their value, such as host or port, do not come through
    // here; for them a missing value leaves the setting null.
    if (value == nullptr)
        FatalError("database missing value for (%s)", key);
    return value;
}

// Stores one key and its value. The values are not copied but point into data->args. A key given
// twice keeps its last value, and a key that matches no name changes nothing.
static void ParseKey(DatabaseData *data, char *key, char *value)
{
    dbReliabilityHandle *h = DbHandle(data);
    // The certificate, key and cipher settings go to the MySQL handle whichever type is
    // configured, while ssl_mode and the limits go to the handle of the configured type.
    dbReliabilityHandle *m = &data->dbRH[DB_MYSQL];

    if (Prefix(key, "host"))
        data->host = value;
    if (Prefix(key, "port"))
        data->port = value;
    if (Prefix(key, "user"))
        data->user = value;
    if (Prefix(key, "password"))
        data->password = value;
    if (Prefix(key, "dbname"))
        data->dbname = value;
    if (Prefix(key, "sensor_name"))
        data->sensor_name = value;
    // Without this key the encoding stays hex, as set by ParseDatabaseArgs before the keys are
    // read. An unknown word ends the program instead of falling back to that default.
    if (Prefix(key, "encoding")) {
        const char *v = Needed(key, value);
        if (Prefix(v, "hex"))
            data->encoding = DB_ENCODING_HEX;
        else if (Prefix(v, "base64"))
            data->encoding = DB_ENCODING_BASE64;
        else if (Prefix(v, "ascii"))
            data->encoding = DB_ENCODING_ASCII;
        else
            FatalError("database unknown  (%s)", v);
    }
    if (Prefix(key, "detail")) {
        const char *v = Needed(key, value);
        if (Prefix(v, "full"))
            data->detail = DB_DETAIL_FULL;
        else if (Prefix(v, "fast"))
            data->detail = DB_DETAIL_FAST;
        else
            FatalError("database unknown detail level (%s)", v);
    }
    // The setting decides which statement looks the sensor up in DatabasePluginInitializeSensor.
    if (Prefix(key, "ignore_bpf")) {
        const char *v = Needed(key, value);
        if (Prefix(v, "no") || Prefix(v, "0"))
            data->ignore_bpf = 0;
        else if (Prefix(v, "yes") || Prefix(v, "1"))
            data->ignore_bpf = 1;
        else
            FatalError("database unknown ignore_bpf argument (%s)", v);
    }
    if (Prefix(key, "connection_limit")) {
        /* The whole limit counts, also for the failed transactions: a limit
         * of 300 means 300, not its low eight bits. */
        unsigned long limit = strtoul(Needed(key, value), nullptr, 10);
        // Values beyond 32 bits are held at the maximum: on a 64-bit long, 5000000000 becomes
        // 4294967295 instead of wrapping to 705032704. Text that is not a number converts to 0,
        // which ParseDatabaseArgs then treats as not given and replaces by the default.
        h->dbConnectionLimit = limit > UINT32_MAX ? UINT32_MAX : (u_int32_t)limit;
        h->transactionErrorThreshold = h->dbConnectionLimit;
    }
    // As with the limit, 0 or text that is not a number counts as not given and is replaced by the
    // default sleep time after parsing.
    if (Prefix(key, "reconnect_sleep_time"))
        h->dbReconnectSleepTime.tv_sec = (time_t)strtoul(Needed(key, value), nullptr, 10);
    // The presence of the key sets the flag; its value is not looked at, so "=0" sets it too.
    if (Prefix(key, "disable_signature_reference_table"))
        h->disablesigref = 1;

    /* Tested in this order so that ssl_ca_path is not taken for ssl_ca. */
    if (Prefix(key, "ssl_key")) {
        m->ssl_key = value;
        data->use_ssl = 1;
    } else if (Prefix(key, "ssl_cert")) {
        m->ssl_cert = value;
        data->use_ssl = 1;
    } else if (Prefix(key, "ssl_ca_path")) {
        m->ssl_ca_path = value;
        data->use_ssl = 1;
    } else if (Prefix(key, "ssl_ca")) {
        m->ssl_ca = value;
        data->use_ssl = 1;
    } else if (Prefix(key, "ssl_cipher")) {
        m->ssl_cipher = value;
        data->use_ssl = 1;
    } else if (Prefix(key, "mysql_reconnect")) {
        // Like the signature reference flag, this is switched on by the key alone, whatever its
        // value.
        m->mysql_reconnect = 1;
    }

    if (Prefix(key, "ssl_mode")) {
        static const char *const modes[] = {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};
        int known = 0;
        // The whole word has to match here, unlike the prefix tests used for the other keys:
        // "verify" or "required" is refused. A missing value matches none of the modes and is
        // refused as well.
        for (const char *mode : modes)
            known |= value != nullptr && strcasecmp(value, mode) == 0;
        if (!known) {
            /* A mistyped mode must not quietly give a weaker connection. */
            ErrorMessage("ERROR database: unknown ssl_mode argument (%s)\n", value ? value : "");
            FatalError("%s", "");
        }
        h->ssl_mode = value;
        data->use_ssl = 1;
    }
}

/* The runs of failures the instance reports: events whose payload or
 * options are cut, and reconnection attempts after a lost connection. */
static void InitFailureRuns(DatabaseData *data)
{
    // The strings of a run are literals or, for the connection, a buffer inside the handle.
    // Nothing here is freed on its own, but the handle must outlive the run.
    data->cuts = KqFailRun{};
    data->cuts.subject = "database: storing whole encoded payloads and options";
    data->cuts.unit = "payloads or options";
    data->cuts.unit_one = "payload or option";
    data->cuts.outcome = "cut to fit";
    data->cuts.info = true;

    dbReliabilityHandle *h = DbHandle(data);
    // An ODBC source is named by its DSN alone. The other types add the host and, when one is
    // given, the port: with dbname=corvane and host=localhost the text ends in "corvane" on
    // localhost, and with port=3306 in localhost:3306. Both dbname and host must already be known
    // to be set.
    if (data->dbtype_id == DB_ODBC)
        TavikSnprintf(h->connectionSubject, sizeof(h->connectionSubject),
                      "database: the connection to data source \"%s\"", data->dbname);
    else
        TavikSnprintf(h->connectionSubject, sizeof(h->connectionSubject),
                      "database: the connection to database \"%s\" on %s%s%s", data->dbname,
                      data->host, data->port != nullptr ? ":" : "",
                      data->port != nullptr ? data->port : "");
    h->connection = KqFailRun{};
    h->connection.subject = h->connectionSubject;
    h->connection.unit = "reconnection attempts";
    h->connection.unit_one = "reconnection attempt";
    h->connection.outcome = "made";
}

// Splits the line into facility, type and key=value pairs, checks that the settings the type needs
// are there, and fills in the limits that were not given. For "log, mysql, user=corvane
// dbname=corvane host=localhost" the tokens are log, mysql, then user with corvane, dbname with
// corvane and host with localhost. Any error ends the program, so a return means the settings are
// complete.
void ParseDatabaseArgs(DatabaseData *data)
{
    // The defaults are set before the first token is read, so that a key on the line can replace
    // them.
    data->dbtype_id = DB_UNDEFINED;
    data->sensor_name = nullptr;
    data->facility = nullptr;
    data->encoding = DB_ENCODING_HEX;
    data->detail = DB_DETAIL_FULL;
    data->ignore_bpf = 0;
    data->use_ssl = 0;

    char *save = nullptr;
    char *facility = strtok_r(data->args, ", ", &save);
    if (facility == nullptr)
        UsageError("ERROR database: Invalid format for first argment\n");
    if (!Prefix(facility, "log") && !Prefix(facility, "alert"))
        UsageError("ERROR database: The first argument needs to be the logging facility\n");
    // Only texts beginning with log or alert get this far, which lets DatabaseInit test for log
    // and take everything else as alert.
    data->facility = facility;

    char *type = strtok_r(nullptr, ", ", &save);
    if (type == nullptr)
        UsageError("ERROR database: you must enter the database type in configuration file as the second "
                   "argument\n");
    // The type has to be settled before the keys, because ParseKey writes the limits and the
    // ssl_mode to the handle of the configured type.
    ParseType(data, type);

    /* The first key ends at a blank or '=', later keys only at '=', values
     * at a blank or comma: pairs are apart by exactly one blank or comma. */
    char *key = strtok_r(nullptr, "= ", &save);
    while (key != nullptr) {
        char *value = strtok_r(nullptr, ", ", &save);
        ParseKey(data, key, value);
        // Only '=' ends a key here, so one more blank between two pairs would become part of the
        // next key, and " host" matches no name.
        key = strtok_r(nullptr, "=", &save);
    }

    // For ODBC dbname holds the name of the data source and is the one setting required; a host or
    // port only brings a message. The other types need both dbname and host.
    if (data->dbtype_id == DB_ODBC) {
        if (data->dbname == nullptr) {
            ErrorMessage("database: no DSN was specified, unable to try to initialize ODBC connection. (use "
                         "[dbname] parameter, in configuration file to set DSN)\n");
            FatalError("%s", "");
        }
        LogMessage("database: will use DSN [%s] for ODBC Connection setup \n", data->dbname);
        /* The user and the password go to SQLConnect; host and port come
         * from the data source. */
        if (data->host != nullptr)
            ErrorMessage("database: [host] [%s] will not be used, we will use infromation from the DSN [%s], make "
                         "sure your setup is ok. \n",
                         data->host, data->dbname);
        if (data->port != nullptr)
            ErrorMessage("database: [port] [%s] will not be used, we will use infromation from the DSN [%s], make "
                         "sure your setup is ok. \n",
                         data->port, data->dbname);
    } else {
        if (data->dbname == nullptr)
            UsageError("ERROR database: must enter database name in configuration file\n\n");
        if (data->host == nullptr)
            UsageError("ERROR database: must enter host in configuration file\n\n");
    }

    dbReliabilityHandle *h = DbHandle(data);
    // Zero stands for not given. Both fields take the same default, as both take the same value
    // when the key is present.
    if (h->dbConnectionLimit == 0) {
        LogMessage("INFO database: Defaulting Reconnect/Transaction Error limit to 10 \n");
        h->dbConnectionLimit = DB_DEFAULT_CONNECTION_LIMIT;
        h->transactionErrorThreshold = DB_DEFAULT_CONNECTION_LIMIT;
    }
    if (h->dbReconnectSleepTime.tv_sec == 0) {
        LogMessage("INFO database: Defaulting Reconnect sleep time to 5 second \n");
        h->dbReconnectSleepTime.tv_sec = DB_DEFAULT_RECONNECT_SLEEP;
    }
    h->dbReconnectSleepTime.tv_nsec = 0;
    // This comes last because the connection's description is built from dbname and host, which
    // the checks above have shown to be set.
    InitFailureRuns(data);
}

void DatabasePrintUsage(void)
{
    static const char *const lines[] = {
        "\nUSAGE: database plugin\n",
        " output database: [log | alert], [type of database], [parameter list]\n",
        " [log | alert] selects whether the plugin will use the alert or",
        " log facility.",
        " For the first argument, you must supply the type of database.",
        " The possible values are mysql, postgresql, odbc, oracle and",
        " mssql (oracle and mssql are not supported by this build).",
        " The parameter list consists of key value pairs. The proper",
        " format is a list of key=value pairs each separated a space.",
        " The only parameter that is absolutely necessary is \"dbname\".",
        " All other parameters are optional but may be necessary",
        " depending on how you have configured your RDBMS.",
        " dbname - the name of the database you are connecting to",
        " host - the host the RDBMS is on",
        " port - the port number the RDBMS is listening on",
        " user - connect to the database as this user",
        " password - the password for given user",
        " sensor_name - specify your own name for this sensor. If you do",
        "        not specify a name one will be generated automatically",
        " encoding - specify a data encoding type (hex, base64, or ascii)",
        " detail - specify a detail level (full or fast)",
        " ignore_bpf - specify if you want to ignore the BPF part for a sensor",
        "              definition (yes or no, no is default)",
        " FOR EXAMPLE:",
        " The configuration I am currently using is MySQL with the database",
        " name of \"corvane\". The user \"corvane@localhost\" has INSERT and SELECT",
        " privileges on the \"corvane\" database and does not require a password.",
        " The following line enables corvane to log to this database.",
        " output database: log, mysql, user=corvane dbname=corvane host=localhost",
    };
    for (const char *line : lines)
        printf("%s\n", line);
}

/* Group or other readable configuration files show the password to every
 * local user. */
static void WarnReadablePassword(DatabaseData *data)
{
    // Does nothing without a password on the line or when the configuration file has no name or
    // cannot be examined. It only warns and never stops the start-up.
    struct stat st;
    if (data->password == nullptr || file_name == nullptr || stat(file_name, &st) != 0)
        return;
    // Mode 0640 or 0644 brings the warning, 0600 does not.
    if (st.st_mode & (S_IRGRP | S_IROTH))
        ErrorMessage("WARNING database: the configuration file %s holds a database password and can be read by "
                     "group or others; make it readable by its owner only\n",
                     file_name);
}

// Prepares one instance for one configuration line without connecting: it parses the line, hooks
// the instance into the output, restart, exit and post-configuration lists and allocates its
// buffers. The connection waits for DatabaseInitFinalize, which runs from the post-configuration
// list.
void DatabaseInit(char *args)
{
    DatabaseData *data = InitDatabaseData(args);
    data->tz = GetLocalTimezone();
    ParseDatabaseArgs(data);
    WarnReadablePassword(data);

    data->backend = DatabaseBackendOf(data->dbtype_id);
    if (data->backend == nullptr)
        FatalError("database Unknown database type defined: [%lu] \n", (unsigned long)data->dbtype_id);
    dbReliabilityHandle *h = DbHandle(data);
    // The handle points back to its instance, so code that is given the handle alone can still
    // reach the instance's data.
    h->dbdata = data;
    h->dbConnectionStatus = data->backend->ConnectionStatus;
    h->dbConnectionCount = 0;

    // The four lists share this one pointer, so the instance must stay allocated until
    // TpoDatabaseCleanExitFunction releases it.
    AddFuncToOutputList(Database, Prefix(data->facility, "log") ? OUTPUT_TYPE__LOG : OUTPUT_TYPE__ALERT, data);
    AddFuncToRestartList(TpoDatabaseCleanExitFunction, data);
    AddFuncToCleanExitList(TpoDatabaseCleanExitFunction, data);
    AddFuncToPostConfigList(DatabaseInitFinalize, data);

    // The statement buffers are reused for one statement after another, and their sizes are kept
    // beside them because each formatting call needs the limit. All four buffers belong to the
    // instance and are freed at exit.
    data->SQL_INSERT_SIZE = SQL_INSERT_SIZE_DEFAULT;
    data->SQL_SELECT_SIZE = SQL_SELECT_SIZE_DEFAULT;
    data->SQL_INSERT = static_cast<char *>(TavikAlloc(data->SQL_INSERT_SIZE));
    data->SQL_SELECT = static_cast<char *>(TavikAlloc(data->SQL_SELECT_SIZE));
    data->PacketData = static_cast<char *>(TavikAlloc(DATABASE_BUFFER_SIZE));
    data->PacketDataNotEscaped = static_cast<char *>(TavikAlloc(DATABASE_BUFFER_SIZE));
}

/* ---- start-up -------------------------------------------------------------- */

u_int32_t DatabasePluginInitializeSensor(DatabaseData *data)
{
    // Finds the sensor's row or creates it: select, insert when nothing was found, then select
    // again to learn the id. It returns 0 only with a sid other than 0; some failures return 1 and
    // others end the program at once.
    if (data == nullptr)
        return 1;
    if (data->sensor_name == nullptr) {
        /* The name comes in a shared buffer with a newline at its end. */
        char *name = TavikStrdup(
            GetUniqueName(corvane_conf->interface != nullptr ? corvane_conf->interface : (char *)"NULL"));
        name[strcspn(name, "\n")] = '\0';
        data->sensor_name = name;
        // Tells the exit function that this name is an allocation of its own. A configured name
        // points into data->args and must not be freed separately.
        data->sensor_name_generated = 1;
    }
    // The texts are copied because invalid UTF-8 may be replaced before sending; data->sensor_name
    // keeps its bytes as they were.
    std::string host = data->sensor_name,
                iface = corvane_conf->interface != nullptr ? corvane_conf->interface : "NULL";
    // Repairs a text only when the connection takes UTF-8 and the text holds an invalid sequence;
    // otherwise it is sent unchanged and without a warning.
    auto sendable = [data](std::string *text, const char *what) {
        std::string fixed;
        if (data->text_utf8 && Utf8Replace(text->data(), text->size(), &fixed)) {
            text->swap(fixed);
            DatabaseWarnReplaced(what, text->c_str());
        }
    };
    sendable(&host, "the sensor name");
    sendable(&iface, "the interface name");
    // The parameters hold bare pointers into the two strings. They are therefore taken after the
    // replacements, which swap the strings' contents, and the strings must not change until the
    // last statement below has run.
    DbParam texts[2] = {{host.c_str(), (u_int32_t)host.size()},
                        {iface.c_str(), (u_int32_t)iface.size()}};

    DatabaseCleanInsert(data);
    DatabaseCleanSelect(data);
    // The insert and the select are built in separate buffers, so the select is still intact for
    // its second run after the insert.
    DbFormat insert, select;
    if (DatabaseFormatKept(data, &insert, data->SQL_INSERT, data->SQL_INSERT_SIZE,
                           DB_STMT_SENSOR_INSERT, data->detail, data->encoding) != 0 ||
        DatabaseFormatKept(data, &select, data->SQL_SELECT, data->SQL_SELECT_SIZE,
                           data->ignore_bpf ? DB_STMT_SENSOR_SELECT_ANY_FILTER
                                            : DB_STMT_SENSOR_SELECT,
                           data->detail, data->encoding) != 0)
        return 1;

    // A sid of 0 means no row. A failed look-up is treated the same way and leads on to the
    // insert.
    data->sid = 0;
    if (Select(data->SQL_SELECT, texts, 2, data, &data->sid, &select) != 0)
        data->sid = 0;
    if (data->sid != 0)
        return 0;

    if (BeginTransaction(data) != 0)
        FatalError("database [%s()]: Failed to Initialize transaction, bailing ... \n",
                   "DatabasePluginInitializeSensor");
    if (Insert(data->SQL_INSERT, texts, 2, data, 1, &insert) != 0)
        FatalError("database Error inserting [%s] \n", data->SQL_INSERT);
    // A failed commit is recorded on the handle and returned as 1, which DatabaseInitFinalize
    // turns into a fatal error; the transaction state is reset only after a successful commit.
    if (CommitTransaction(data) != 0) {
        ErrorMessage("ERROR database: [%s()]: Error commiting transaction \n", "DatabasePluginInitializeSensor");
        setTransactionCallFail(DbHandle(data));
        return 1;
    }
    resetTransactionState(DbHandle(data));

    // The insert does not give back the new id, so the same select with the same two texts reads
    // it from the row just committed.
    if (Select(data->SQL_SELECT, texts, 2, data, &data->sid, &select) != 0)
        FatalError("database Error Executing [%s] \n", data->SQL_SELECT);
    if (data->sid == 0) {
        ErrorMessage("ERROR database: Problem obtaining SENSOR ID (sid) from %s->sensor\n", data->dbname);
        FatalError("%s\n%s\n",
                   "When corvane starts it looks its sensor up in the sensor table; when there is\n"
                   "no row for it, it inserts one and looks it up again to learn its sid.",
                   "The row was inserted, yet it was not found afterwards.  Check that the\n"
                   "database user has INSERT and SELECT privileges on the sensor table and\n"
                   "that the table exists.");
    }
    return 0;
}

// Reads the last event id recorded in the sensor row into *r_cid. On a failed build or query it
// sets *r_cid to 0 and returns 1, so the caller never goes on with a stale value.
int GetLastCid(DatabaseData *data, u_int32_t sid, u_int32_t *r_cid)
{
    if (r_cid == nullptr)
        return 1;
    DatabaseCleanSelect(data);
    if (DatabaseFormat(data, data->SQL_SELECT, data->SQL_SELECT_SIZE, DB_STMT_LAST_CID_SELECT, sid) != 0) {
        *r_cid = 0;
        return 1;
    }
    if (Select(data->SQL_SELECT, nullptr, 0, data, r_cid) != 0) {
        ErrorMessage("ERROR database: executing Select() with Query [%s] \n", data->SQL_SELECT);
        *r_cid = 0;
        return 1;
    }
    return 0;
}

// Records an event id in the sensor row within a transaction of its own, so none may be open when
// it is called. Failing to begin ends the program; later failures return 1.
int UpdateLastCid(DatabaseData *data, u_int32_t sid, u_int32_t cid)
{
    DatabaseCleanInsert(data);
    if (BeginTransaction(data) != 0)
        FatalError("database [%s()]: Failed to Initialize transaction, bailing ... \n", "UpdateLastCid");
    // The new cid comes before the sid here, the reverse of this function's own parameters.
    if (DatabaseFormat(data, data->SQL_INSERT, data->SQL_INSERT_SIZE, DB_STMT_LAST_CID_UPDATE, cid, sid) != 0 ||
        Insert(data->SQL_INSERT, nullptr, 0, data, 0) != 0)
        return 1;
    if (CommitTransaction(data) != 0) {
        ErrorMessage("ERROR database: [%s()]: Error commiting transaction \n", "UpdateLastCid");
        setTransactionCallFail(DbHandle(data));
        return 1;
    }
    resetTransactionState(DbHandle(data));
    return 0;
}

u_int32_t SynchronizeEventId(DatabaseData *data)
{
    // Finds the first free event id and leaves it in data->cid, which needs data->sid to be known.
    // The event tables are asked as well as the sensor row, because the row is brought up to date
    // at start-up and at a clean exit, and after a run that ended abruptly it can lag behind the
    // stored events.
    if (data == nullptr)
        return 1;
    if (GetLastCid(data, data->sid, &data->cid) != 0)
        return 1;

    for (const char *table : max_cid_tables) {
        DatabaseCleanSelect(data);
        if (DatabaseFormat(data, data->SQL_SELECT, data->SQL_SELECT_SIZE, DB_STMT_MAX_CID, table, data->sid) != 0) {
            LogMessage("database: [%s()], was unable to build query \n", "SynchronizeEventId");
            return 1;
        }
        u_int32_t value = 0;
        if (Select(data->SQL_SELECT, nullptr, 0, data, &value) != 0) {
            DEBUG_MSG(DEBUG_DB,
                      "database: [%s()]: Problems executing [%s], (there is probably no row in the table for "
                      "sensor id [%d] \n",
                      "SynchronizeEventId", data->SQL_SELECT, (int)data->sid);
            // A table that cannot be queried has no say: its value is put back to 0, which can
            // never exceed the current cid.
            value = 0;
        }
        if (value > data->cid) {
            DEBUG_MSG(DEBUG_DB,
                      "INFO database: Table [%s] had a more recent cid [%u], using cid [%u] instead of [%u] \n",
                      table, value, value, data->cid);
            data->cid = value;
        }
    }

    // Moves from the last id used to the next free one. With 100 in the sensor row, 120 as the
    // highest cid in event and nothing higher elsewhere, cid becomes 120 in the loop and 121 here.
    data->cid++;
    if (UpdateLastCid(data, data->sid, data->cid) != 0)
        return 1;
    u_int32_t check = 0;
    if (GetLastCid(data, data->sid, &check) != 0)
        return 1;
    // The value just written is read back. A difference means something else changed the row in
    // between, and two processes numbering events for one sensor would collide, so start-up ends
    // here.
    if (check != data->cid)
        FatalError("database [%s()]: Something is wrong with the sensor table, you might have two process updating "
                   "it...bailing\n",
                   "SynchronizeEventId");
    return 0;
}

// Logs the settings in force once start-up has succeeded; sid and cid are final by then. Settings
// that were not given are left out, and the password is not among those printed.
void DatabasePluginPrintData(DatabaseData *data)
{
    for (u_int32_t type : {DB_MYSQL, DB_POSTGRESQL, DB_ODBC})
        if (DatabaseBackendOf(type) != nullptr)
            LogMessage("database: compiled support for (%s)\n", TypeName(type));
    LogMessage("database: configured to use %s\n", TypeName(data->dbtype_id));
    LogMessage("database: schema version = %d\n", data->DBschema_version);
    if (data->host != nullptr)
        LogMessage("database:           host = %s\n", data->host);
    if (data->port != nullptr)
        LogMessage("database:           port = %s\n", data->port);
    if (data->user != nullptr)
        LogMessage("database:           user = %s\n", data->user);
    if (data->dbname != nullptr)
        LogMessage("database:  database name = %s\n", data->dbname);
    if (data->sensor_name != nullptr)
        LogMessage("database:    sensor name = %s\n", data->sensor_name);
    LogMessage("database:      sensor id = %u\n", data->sid);
    LogMessage("database:     sensor cid = %u\n", data->cid);
    LogMessage("database:  data encoding = %s\n", data->encoding == DB_ENCODING_BASE64  ? "base64"
                                                  : data->encoding == DB_ENCODING_ASCII ? "ascii"
                                                                                        : "hex");
    LogMessage("database:   detail level = %s\n", data->detail == DB_DETAIL_FULL ? "full" : "fast");
    LogMessage("database:     ignore_bpf = %s\n", data->ignore_bpf ? "yes" : "no");
    dbReliabilityHandle *h = DbHandle(data);
    // Each format takes exactly one string, as the loop below passes it nothing but the value; a
    // new entry has to keep to that.
    const struct {
        const char *format;
        const char *value;
    } ssl[] = {{"database:        ssl_key = %s\n", h->ssl_key},       {"database:       ssl_cert = %s\n", h->ssl_cert},
               {"database:         ssl_ca = %s\n", h->ssl_ca},         {"database:    ssl_ca_path = %s\n", h->ssl_ca_path},
               {"database:     ssl_cipher = %s\n", h->ssl_cipher},     {"database:       ssl_mode = %s\n", h->ssl_mode}};
    for (const auto &s : ssl)
        if (s.value != nullptr)
            LogMessage(s.format, s.value);
    if (data->facility != nullptr)
        LogMessage("database: using the \"%s\" facility\n", data->facility);
}

void DatabaseInitFinalize(int unused, void *arg)
{
    (void)unused;
    DatabaseData *data = static_cast<DatabaseData *>(arg);
    if (data == nullptr)
        FatalError("database data uninitialized\n");

    // The order of these steps matters. The connection comes first because the caches hold the map
    // texts in the form in which they are sent, and that depends on whether the connection takes
    // UTF-8.
    Connect(data);
    if (ConvertDefaultCache(corvane_conf, data) != 0)
        FatalError("database [%s()], ConvertDefaultCache() Failed \n", "DatabaseInitFinalize");
    // The schema is checked before the sensor step, which may be the first to write to the tables.
    if (CheckDBVersion(data) != 0)
        FatalError("database problems with schema version, bailing...\n");
    if (DatabasePluginInitializeSensor(data) != 0)
        FatalError("database Unable to initialize sensor \n");
    // Needs the sid found by the step before, since the event ids are counted per sensor.
    if (SynchronizeEventId(data) != 0)
        FatalError("database Encountered an error while trying to synchronize event_id, this is serious and we "
                   "can't go any further, please investigate \n");
    // Merges the caches built from the maps above with the rows of the tables, so it has to follow
    // ConvertDefaultCache.
    if (CacheSynchronize(data) != 0)
        FatalError("database [%s()]: CacheSynchronize() call failed ...\n", "DatabaseInitFinalize");
    DatabasePluginPrintData(data);
    SQL_Initialize(data);
    // Set last, so that an exit during an unfinished start-up does not write an event id that was
    // never worked out.
    data->started = 1;
}

/* ---- output ---------------------------------------------------------------- */

void Database(Packet *p, void *event, uint32_t event_type, void *arg)
{
    if (arg == nullptr)
        FatalError("database [%s()]: Called with a NULL DatabaseData Argument, can't process \n", "Database");
    // An event without a packet, or a packet without an event, is reported and dropped;
    // DatabaseWriteEvent is called only with both present.
    if (event == nullptr || p == nullptr) {
        LogMessage("WARNING database [%s()]: Called with Event[0x%x] Event Type [%u] (P)acket [0x%x], information "
                   "has not been outputed. \n",
                   "Database", (unsigned)(uintptr_t)event, event_type, (unsigned)(uintptr_t)p);
        return;
    }
    DatabaseWriteEvent(static_cast<DatabaseData *>(arg), p, event, event_type);
}

/* ---- clean exit ------------------------------------------------------------ */

void TpoDatabaseCleanExitFunction(int signal, void *arg)
{
    (void)signal;
    DEBUG_MSG(DEBUG_DB, "database(debug): entered TpoDatabaseCleanExitFunction\n");
    // Winds the instance down and frees it, so neither it nor any pointer into it may be used
    // afterwards. It serves both the restart and the exit list and must run only once for an
    // instance.
    DatabaseData *data = static_cast<DatabaseData *>(arg);
    if (data == nullptr)
        return;
    dbReliabilityHandle *h = DbHandle(data);

    // A transaction still open is rolled back first, as its event is incomplete and UpdateLastCid
    // below begins a transaction of its own. A failed rollback is only noted in the debug output
    // and the exit goes on.
    if (checkTransactionState(h) && RollbackTransaction(data) != 0)
        DEBUG_MSG(DEBUG_DB, "database: RollbackTransaction failed in [%s()] \n", "TpoDatabaseCleanExitFunction");
    resetTransactionState(h);
    MasterCacheFlush(data, CACHE_FLUSH_ALL);
    SQL_Finalize(data);

    /* Only a completed start-up knows the ids; cid is the next id to use,
     * so the last one used is cid - 1. */
    if (data->started && data->cid > 0 && DatabaseConnectionStatus(data) == 0)
        UpdateLastCid(data, data->sid, data->cid - 1);

    // Follows UpdateLastCid, which still needs the connection; the statement buffer it formats
    // into is likewise freed only further down.
    Disconnect(data);
    // The runs are closed while the instance still exists, because the connection's subject text
    // lies in a buffer inside the handle.
    KqFailRunExit(&data->cuts);
    KqFailRunExit(&h->connection);
    DatabaseFreeStatements(data);
    free(data->SQL_INSERT);
    free(data->SQL_SELECT);
    free(data->PacketData);
    free(data->PacketDataNotEscaped);
    // Only a generated name is freed here. A configured one is part of data->args and goes with it
    // below, as do the host, user and password.
    if (data->sensor_name_generated)
        free(data->sensor_name);
    free(data->args);
    free(data);
}

void DatabaseSetup(void)
{
    // Ties the keyword "database" to DatabaseInit, which is then called with the arguments of a
    // line. The type given here is the same for every line; the list an instance really joins is
    // chosen in DatabaseInit from its log or alert argument.
    RegisterOutputPlugin("database", OUTPUT_TYPE_FLAG__ALERT, DatabaseInit);
    DEBUG_MSG(DEBUG_INIT, "database(debug): database plugin is registered...\n");
}
