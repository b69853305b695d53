# The call log of the fake Windows tools: one JSON line per call,
# {"tool":...,"argv":[...],"stdin":...,"time":<Unix seconds>}, appended to
# $VDPC_FAKE_LOG under a lock. Only perl-base modules.
package FakeLog;
use strict;
use warnings;
use Fcntl qw(:flock);
use Exporter qw(import);
our @EXPORT_OK = qw(json_string log_call);

# Bytes as a JSON string; each byte that is not UTF-8 becomes \ufffd.
sub json_string {
    my ($bytes) = @_;
    my $out = '"';
    while (
        $bytes =~ /\G(?:
            ([\x00-\x1f"\\])
          | ([\x20\x21\x23-\x5b\x5d-\x7f]+)
          | ([\xc2-\xdf][\x80-\xbf]
            |\xe0[\xa0-\xbf][\x80-\xbf]
            |[\xe1-\xec\xee\xef][\x80-\xbf]{2}
            |\xed[\x80-\x9f][\x80-\xbf]
            |\xf0[\x90-\xbf][\x80-\xbf]{2}
            |[\xf1-\xf3][\x80-\xbf]{3}
            |\xf4[\x80-\x8f][\x80-\xbf]{2})
          | ([\x80-\xff])
        )/gcsx
      )
    {
        if (defined $1) {
            $out .= $1 eq '"' ? '\\"' : $1 eq '\\' ? '\\\\' : sprintf('\\u%04x', ord $1);
        } elsif (defined $2) {
            $out .= $2;
        } elsif (defined $3) {
            $out .= $3;
        } else {
            $out .= '\\ufffd';
        }
    }
    return $out . '"';
}

# Time::HiRes is not in perl-base: whole seconds where it is missing.
sub now {
    my $t = eval { require Time::HiRes; Time::HiRes::time() };
    return defined $t ? $t : time;
}

# Reads all of standard input and logs the call; returns the input.
sub log_call {
    my ($tool, @argv) = @_;
    binmode STDIN;
    my $stdin = do { local $/; <STDIN> };
    $stdin = '' unless defined $stdin;
    my $log = $ENV{VDPC_FAKE_LOG};
    if (defined $log && $log ne '') {
        my $line = sprintf("{\"tool\":%s,\"argv\":[%s],\"stdin\":%s,\"time\":%.6f}\n",
            json_string($tool), join(',', map { json_string($_) } @argv), json_string($stdin),
            now());
        open(my $fh, '>>', $log) or die "fake $tool: cannot open $log: $!\n";
        binmode $fh;
        flock($fh, LOCK_EX);
        print $fh $line;
        close $fh;
    }
    return $stdin;
}

1;
