-- Tables of the corvane database output, schema version 107, for
-- PostgreSQL.  Run on an empty database:
--     psql -U USER -d DBNAME -f schemas/create_postgresql.sql
-- The ids of sensor, signature, sig_class, reference_system and reference
-- are assigned by the database.  The unsigned 32-bit numbers of the
-- statements (addresses, sequence numbers, ids) need INT8.

CREATE TABLE schema (
  vseq            INT4      NOT NULL,
  ctime           TIMESTAMP WITH TIME ZONE NOT NULL,
  PRIMARY KEY (vseq)
);
INSERT INTO schema (vseq, ctime) VALUES (107, now());

CREATE TABLE sensor (
  sid             SERIAL8 NOT NULL,
  hostname        TEXT,
  interface       TEXT,
  filter          TEXT,
  detail          INT2,
  encoding        INT2,
  last_cid        INT8    NOT NULL,
  PRIMARY KEY (sid)
);

CREATE TABLE event (
  sid             INT8      NOT NULL,
  cid             INT8      NOT NULL,
  signature       INT8      NOT NULL,
  timestamp       TIMESTAMP NOT NULL,
  PRIMARY KEY (sid, cid)
);
CREATE INDEX signature_idx ON event (signature);
CREATE INDEX timestamp_idx ON event (timestamp);

CREATE TABLE signature (
  sig_id          SERIAL8 NOT NULL,
  sig_name        TEXT    NOT NULL,
  sig_class_id    INT8    NOT NULL,
  sig_priority    INT8,
  sig_rev         INT8,
  sig_sid         INT8,
  sig_gid         INT8,
  PRIMARY KEY (sig_id)
);
CREATE INDEX sig_name_idx ON signature (sig_name);
CREATE INDEX sig_class_idx ON signature (sig_class_id);
CREATE INDEX sig_sid_gid_idx ON signature (sig_sid, sig_gid);

CREATE TABLE sig_class (
  sig_class_id    SERIAL8 NOT NULL,
  sig_class_name  TEXT    NOT NULL,
  PRIMARY KEY (sig_class_id)
);
CREATE INDEX sig_class_name_idx ON sig_class (sig_class_name);

CREATE TABLE reference_system (
  ref_system_id   SERIAL8 NOT NULL,
  ref_system_name TEXT,
  PRIMARY KEY (ref_system_id)
);

CREATE TABLE reference (
  ref_id          SERIAL8 NOT NULL,
  ref_system_id   INT8    NOT NULL,
  ref_tag         TEXT    NOT NULL,
  PRIMARY KEY (ref_id)
);
-- The id of a new reference is read back by its system and tag.
CREATE INDEX ref_tag_idx ON reference (ref_system_id, ref_tag);

CREATE TABLE sig_reference (
  sig_id          INT8 NOT NULL,
  ref_seq         INT8 NOT NULL,
  ref_id          INT8 NOT NULL,
  PRIMARY KEY (sig_id, ref_seq)
);

CREATE TABLE iphdr (
  sid             INT8 NOT NULL,
  cid             INT8 NOT NULL,
  ip_src          INT8 NOT NULL,
  ip_dst          INT8 NOT NULL,
  ip_ver          INT2,
  ip_hlen         INT2,
  ip_tos          INT2,
  ip_len          INT4,
  ip_id           INT4,
  ip_flags        INT2,
  ip_off          INT4,
  ip_ttl          INT2,
  ip_proto        INT2 NOT NULL,
  ip_csum         INT4,
  PRIMARY KEY (sid, cid)
);
CREATE INDEX ip_src_idx ON iphdr (ip_src);
CREATE INDEX ip_dst_idx ON iphdr (ip_dst);

CREATE TABLE tcphdr (
  sid             INT8 NOT NULL,
  cid             INT8 NOT NULL,
  tcp_sport       INT4 NOT NULL,
  tcp_dport       INT4 NOT NULL,
  tcp_seq         INT8,
  tcp_ack         INT8,
  tcp_off         INT2,
  tcp_res         INT2,
  tcp_flags       INT2 NOT NULL,
  tcp_win         INT4,
  tcp_csum        INT4,
  tcp_urp         INT4,
  PRIMARY KEY (sid, cid)
);
CREATE INDEX tcp_sport_idx ON tcphdr (tcp_sport);
CREATE INDEX tcp_dport_idx ON tcphdr (tcp_dport);

CREATE TABLE udphdr (
  sid             INT8 NOT NULL,
  cid             INT8 NOT NULL,
  udp_sport       INT4 NOT NULL,
  udp_dport       INT4 NOT NULL,
  udp_len         INT4,
  udp_csum        INT4,
  PRIMARY KEY (sid, cid)
);
CREATE INDEX udp_sport_idx ON udphdr (udp_sport);
CREATE INDEX udp_dport_idx ON udphdr (udp_dport);

CREATE TABLE icmphdr (
  sid             INT8 NOT NULL,
  cid             INT8 NOT NULL,
  icmp_type       INT2 NOT NULL,
  icmp_code       INT2 NOT NULL,
  icmp_csum       INT4,
  icmp_id         INT4,
  icmp_seq        INT4,
  PRIMARY KEY (sid, cid)
);
CREATE INDEX icmp_type_idx ON icmphdr (icmp_type);

-- optid counts the options of one table (IP or TCP) of a packet, so the
-- key also holds opt_proto.
CREATE TABLE opt (
  sid             INT8 NOT NULL,
  cid             INT8 NOT NULL,
  optid           INT8 NOT NULL,
  opt_proto       INT2 NOT NULL,
  opt_code        INT2 NOT NULL,
  opt_len         INT4,
  opt_data        TEXT,
  PRIMARY KEY (sid, cid, opt_proto, optid)
);

CREATE TABLE data (
  sid             INT8 NOT NULL,
  cid             INT8 NOT NULL,
  data_payload    TEXT,
  PRIMARY KEY (sid, cid)
);
