-- Tables of the corvane database output, schema version 107, for MySQL and
-- MariaDB.  Run on an empty database:
--     mariadb -u USER -p DBNAME < schemas/create_mysql.sql
-- The ids of sensor, signature, sig_class, reference_system and reference
-- are assigned by the database.  MariaDB reserves the names `schema` and
-- `ref_system_id`, so they are quoted wherever they appear.  The tables of
-- the texts from the maps and the sensor hold UTF-8 (utf8mb4), whatever the
-- server's default character set, so that any text a UTF-8 connection
-- sends, U+FFFD included, can be stored.

CREATE TABLE `schema` (
  vseq            INT UNSIGNED NOT NULL,
  ctime           DATETIME     NOT NULL,
  PRIMARY KEY (vseq)
);
INSERT INTO `schema` (vseq, ctime) VALUES (107, NOW());

CREATE TABLE sensor (
  sid             INT UNSIGNED NOT NULL AUTO_INCREMENT,
  hostname        TEXT,
  interface       TEXT,
  filter          TEXT,
  detail          TINYINT,
  encoding        TINYINT,
  last_cid        INT UNSIGNED NOT NULL,
  PRIMARY KEY (sid)
) DEFAULT CHARSET=utf8mb4;

CREATE TABLE event (
  sid             INT UNSIGNED NOT NULL,
  cid             INT UNSIGNED NOT NULL,
  signature       INT UNSIGNED NOT NULL,
  timestamp       DATETIME     NOT NULL,
  PRIMARY KEY (sid, cid),
  INDEX sig (signature),
  INDEX time (timestamp)
);

CREATE TABLE signature (
  sig_id          INT UNSIGNED NOT NULL AUTO_INCREMENT,
  sig_name        VARCHAR(255) NOT NULL,
  sig_class_id    INT UNSIGNED NOT NULL,
  sig_priority    INT UNSIGNED,
  sig_rev         INT UNSIGNED,
  sig_sid         INT UNSIGNED,
  sig_gid         INT UNSIGNED,
  PRIMARY KEY (sig_id),
  INDEX sign_idx (sig_name(20)),
  INDEX sig_class_id_idx (sig_class_id),
  INDEX sig_sid_gid_idx (sig_sid, sig_gid)
) DEFAULT CHARSET=utf8mb4;

CREATE TABLE sig_class (
  sig_class_id    INT UNSIGNED NOT NULL AUTO_INCREMENT,
  sig_class_name  VARCHAR(60)  NOT NULL,
  PRIMARY KEY (sig_class_id),
  INDEX (sig_class_name)
) DEFAULT CHARSET=utf8mb4;

CREATE TABLE reference_system (
  `ref_system_id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  ref_system_name VARCHAR(20),
  PRIMARY KEY (`ref_system_id`)
) DEFAULT CHARSET=utf8mb4;

CREATE TABLE reference (
  ref_id          INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `ref_system_id` INT UNSIGNED NOT NULL,
  ref_tag         TEXT         NOT NULL,
  PRIMARY KEY (ref_id),
  -- the id of a new reference is read back by its system and tag
  INDEX ref_tag_idx (`ref_system_id`, ref_tag(64))
) DEFAULT CHARSET=utf8mb4;

CREATE TABLE sig_reference (
  sig_id          INT UNSIGNED NOT NULL,
  ref_seq         INT UNSIGNED NOT NULL,
  ref_id          INT UNSIGNED NOT NULL,
  PRIMARY KEY (sig_id, ref_seq)
);

CREATE TABLE iphdr (
  sid             INT UNSIGNED      NOT NULL,
  cid             INT UNSIGNED      NOT NULL,
  ip_src          INT UNSIGNED      NOT NULL,
  ip_dst          INT UNSIGNED      NOT NULL,
  ip_ver          TINYINT UNSIGNED,
  ip_hlen         TINYINT UNSIGNED,
  ip_tos          TINYINT UNSIGNED,
  ip_len          SMALLINT UNSIGNED,
  ip_id           SMALLINT UNSIGNED,
  ip_flags        TINYINT UNSIGNED,
  ip_off          SMALLINT UNSIGNED,
  ip_ttl          TINYINT UNSIGNED,
  ip_proto        TINYINT UNSIGNED  NOT NULL,
  ip_csum         SMALLINT UNSIGNED,
  PRIMARY KEY (sid, cid),
  INDEX ip_src (ip_src),
  INDEX ip_dst (ip_dst)
);

CREATE TABLE tcphdr (
  sid             INT UNSIGNED      NOT NULL,
  cid             INT UNSIGNED      NOT NULL,
  tcp_sport       SMALLINT UNSIGNED NOT NULL,
  tcp_dport       SMALLINT UNSIGNED NOT NULL,
  tcp_seq         INT UNSIGNED,
  tcp_ack         INT UNSIGNED,
  tcp_off         TINYINT UNSIGNED,
  tcp_res         TINYINT UNSIGNED,
  tcp_flags       TINYINT UNSIGNED  NOT NULL,
  tcp_win         SMALLINT UNSIGNED,
  tcp_csum        SMALLINT UNSIGNED,
  tcp_urp         SMALLINT UNSIGNED,
  PRIMARY KEY (sid, cid),
  INDEX tcp_sport (tcp_sport),
  INDEX tcp_dport (tcp_dport)
);

CREATE TABLE udphdr (
  sid             INT UNSIGNED      NOT NULL,
  cid             INT UNSIGNED      NOT NULL,
  udp_sport       SMALLINT UNSIGNED NOT NULL,
  udp_dport       SMALLINT UNSIGNED NOT NULL,
  udp_len         SMALLINT UNSIGNED,
  udp_csum        SMALLINT UNSIGNED,
  PRIMARY KEY (sid, cid),
  INDEX udp_sport (udp_sport),
  INDEX udp_dport (udp_dport)
);

CREATE TABLE icmphdr (
  sid             INT UNSIGNED      NOT NULL,
  cid             INT UNSIGNED      NOT NULL,
  icmp_type       TINYINT UNSIGNED  NOT NULL,
  icmp_code       TINYINT UNSIGNED  NOT NULL,
  icmp_csum       SMALLINT UNSIGNED,
  icmp_id         SMALLINT UNSIGNED,
  icmp_seq        SMALLINT UNSIGNED,
  PRIMARY KEY (sid, cid),
  INDEX icmp_type (icmp_type)
);

-- optid counts the options of one table (IP or TCP) of a packet, so the
-- key also holds opt_proto.
CREATE TABLE opt (
  sid             INT UNSIGNED      NOT NULL,
  cid             INT UNSIGNED      NOT NULL,
  optid           INT UNSIGNED      NOT NULL,
  opt_proto       TINYINT UNSIGNED  NOT NULL,
  opt_code        TINYINT UNSIGNED  NOT NULL,
  opt_len         SMALLINT,
  opt_data        TEXT,
  PRIMARY KEY (sid, cid, opt_proto, optid)
);

-- An encoded payload of a 64 KiB packet exceeds TEXT.
CREATE TABLE data (
  sid             INT UNSIGNED NOT NULL,
  cid             INT UNSIGNED NOT NULL,
  data_payload    MEDIUMTEXT,
  PRIMARY KEY (sid, cid)
);
