# bash completion for sqxsum: options, their values, and file names after
# FROM ' inside the query (installed as share/bash-completion/completions/sqxsum).
_sqxsum() {
    local cur=${COMP_WORDS[COMP_CWORD]} previous=${COMP_WORDS[COMP_CWORD-1]}
    local line=${COMP_LINE:0:COMP_POINT}
    local options="-f --format --digits --null --output --block-size --memory --threads --delimiter --no-header --missing --describe --explain --quiet --help --version"
    # a file name inside the query: the text after the last FROM ' (or , ')
    local from_quote="[Ff][Rr][Oo][Mm][[:space:]]+'([^']*)$"
    local list_quote=",[[:space:]]*'([^']*)$"
    if [[ $line =~ $from_quote || $line =~ $list_quote ]]; then
        local prefix=${BASH_REMATCH[1]} name
        local head=${cur%"$prefix"}
        COMPREPLY=()
        while IFS= read -r name; do
            [ -d "$name" ] && name+=/
            COMPREPLY+=("$head$name")
        done < <(compgen -f -- "$prefix")
        compopt -o nospace 2>/dev/null || true
        return 0
    fi
    case $previous in
    --format)
        COMPREPLY=($(compgen -W "table line csv json" -- "$cur"))
        return 0 ;;
    --delimiter)
        # quoted, as the shell needs them
        local word
        COMPREPLY=()
        for word in "','" "'\\t'" "';'" "'|'"; do
            [[ $word == "$cur"* ]] && COMPREPLY+=("$word")
        done
        return 0 ;;
    -f | --output | --describe)
        COMPREPLY=($(compgen -f -- "$cur"))
        compopt -o filenames 2>/dev/null || true
        return 0 ;;
    --digits | --null | --block-size | --memory | --threads | --missing)
        return 0 ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    fi
    return 0
}
complete -F _sqxsum sqxsum
