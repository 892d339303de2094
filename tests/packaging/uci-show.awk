# Prints what `uci show PACKAGE` prints for a file in /etc/config (run with -v package=NAME):
# "package.section=type", then "package.section.option='value'" per option, a list's values
# on one line in the order given ('value1' 'value2'), a quote in a value as '\''. Enough of the
# file syntax for the package's own default file: config, option and list lines, values in
# single or double quotes or bare, comments.
function unquote(text) {
    if (text ~ /^'.*'$/ || text ~ /^".*"$/) {
        return substr(text, 2, length(text) - 2)
    }
    return text
}
function quote(text) {
    gsub(/'/, "'\\''", text)
    return "'" text "'"
}
function flush(    i) {
    if (section == "") {
        return
    }
    print package "." section "=" type
    for (i = 1; i <= count; i++) {
        print package "." section "." names[i] "=" values[names[i]]
    }
    delete values
    count = 0
}
/^[ \t]*(#|$)/ { next }
$1 == "config" {
    flush()
    type = $2
    if (NF >= 3) {
        section = unquote($3)
    } else {
        section = "@" type "[" anonymous[type]++ "]"
    }
    next
}
$1 == "option" || $1 == "list" {
    value = $0
    sub(/^[ \t]*(option|list)[ \t]+[^ \t]+[ \t]+/, "", value)
    sub(/[ \t]+$/, "", value)
    value = quote(unquote(value))
    if (!($2 in values)) {
        names[++count] = $2
        values[$2] = value
    } else if ($1 == "list") {
        values[$2] = values[$2] " " value
    } else {
        values[$2] = value
    }
    next
}
{ print "uci-show.awk: cannot read line " NR ": " $0 > "/dev/stderr"; exit 1 }
END { flush() }
