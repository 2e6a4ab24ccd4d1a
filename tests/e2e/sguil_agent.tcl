# A sensor agent for the sguil output tests.  Listens on 127.0.0.1 at an
# ephemeral port, which it writes to port_file; logs every connection and
# every line it receives, each line split by Tcl's own list rules; answers
# by the behaviour given as key=value arguments:
#   register=TEXT            answer to SidCidRequest ("SidCidResponse 3 1000")
#   confirm=TEXT             answer to RTEVENT, %cid replaced by element 4
#   silent_registrations=N   the first N requests get no answer then; their
#                            late answers go with the next one, in one write
#   silent_events=N          the first N RTEVENT lines get no answer
#   newline_events=N         the next N RTEVENT lines get an empty line
#   close_on_event=K         the K-th RTEVENT line closes its connection
#   deaf_after_register=N    after the registration answer, the Confirms of
#                            the next N events at once, then no more reading
# Log lines: "CONNECT c", "CLOSED c", "CLOSING c", and for each line
# "LINE c <hex of the line> <element count> <hex of each element,
# comma-separated>", with BAD for the count when it is no Tcl list.

array set opt {
    register {SidCidResponse 3 1000}
    confirm {Confirm %cid}
    silent_registrations 0
    silent_events 0
    newline_events 0
    close_on_event 0
    deaf_after_register 0
}
foreach a $argv {
    set i [string first = $a]
    set opt([string range $a 0 [expr {$i - 1}]]) [string range $a [expr {$i + 1}] end]
}

set log [open $opt(log) a]
fconfigure $log -buffering line -translation lf -encoding binary
set conns 0
set registrations 0
set events 0

proc note {text} {
    global log
    puts $log $text
}

proc elements {line} {
    set raw [binary encode hex $line]
    if {[catch {llength $line} n]} {
        return "$raw BAD"
    }
    set hex {}
    foreach e $line {
        lappend hex [binary encode hex $e]
    }
    return "$raw $n [join $hex ,]"
}

proc answer {s text} {
    puts -nonewline $s $text
    flush $s
}

proc onread {s c} {
    global opt registrations events
    if {[gets $s line] < 0} {
        if {[eof $s]} {
            note "CLOSED $c"
            close $s
        }
        return
    }
    note "LINE $c [elements $line]"
    if {[catch {lindex $line 0} word]} {
        return
    }
    if {$word eq "SidCidRequest"} {
        incr registrations
        set quiet $opt(silent_registrations)
        if {$registrations <= $quiet} {
            return
        }
        set copies [expr {$registrations == $quiet + 1 ? $quiet + 1 : 1}]
        answer $s [string repeat "$opt(register)\n" $copies]
        if {$opt(deaf_after_register) > 0} {
            set cid [lindex $opt(register) 2]
            set confirms {}
            for {set i 1} {$i <= $opt(deaf_after_register)} {incr i} {
                append confirms "Confirm [expr {$cid + $i}]\n"
            }
            answer $s $confirms
            note "DEAF $c"
            fileevent $s readable {}
        }
    } elseif {$word eq "RTEVENT"} {
        incr events
        if {$events == $opt(close_on_event)} {
            note "CLOSING $c"
            close $s
            return
        }
        if {$events <= $opt(silent_events)} {
            return
        }
        if {$events <= $opt(silent_events) + $opt(newline_events)} {
            answer $s "\n"
            return
        }
        answer $s "[string map [list %cid [lindex $line 3]] $opt(confirm)]\n"
    }
}

proc accept {s addr port} {
    global conns
    incr conns
    fconfigure $s -blocking 0 -buffering none -translation binary
    note "CONNECT $conns"
    fileevent $s readable [list onread $s $conns]
}

set server [socket -server accept -myaddr 127.0.0.1 0]
set f [open $opt(port_file).tmp w]
puts $f [lindex [fconfigure $server -sockname] 2]
close $f
file rename -force $opt(port_file).tmp $opt(port_file)
vwait forever
