# Sourced by the board scripts: show CMD... prints a command as one would type it, quoting
# the arguments that need it.
show() {
    local arg line=
    for arg in "$@"; do
        if [[ $arg =~ ^[A-Za-z0-9_./:,=+-]+$ ]]; then
            line+=" $arg"
        else
            line+=" '$arg'"
        fi
    done
    echo " $line"
}
