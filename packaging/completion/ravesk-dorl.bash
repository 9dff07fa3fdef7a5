# bash completion for ravesk-dorl                                 -*- shell-script -*-
#
# Completes the command words, the options of expose, the topics of help and, for stop, the IDs of
# this machine's tunnels as `ravesk-dorl ls` prints them. The internal `agent` command is left out.

# Sets COMPREPLY to the words of $1 that start with $2, one element each.
_ravesk_dorl_words() {
    mapfile -t COMPREPLY < <(compgen -W "$1" -- "$2")
}

_ravesk_dorl() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()

    if ((COMP_CWORD == 1)); then
        if [[ $cur == -* ]]; then
            _ravesk_dorl_words '-h --help --version' "$cur"
        else
            _ravesk_dorl_words 'init expose ls stop help' "$cur"
        fi
        return 0
    fi

    case ${COMP_WORDS[1]} in
        help | -h | --help)
            ((COMP_CWORD == 2)) && _ravesk_dorl_words 'init expose ls stop' "$cur"
            ;;
        expose)
            # expose <port> [--subdomain name] [--auth user:password | --auth-file path]: options
            # follow the port one after the other, each with its value.
            if ((COMP_CWORD >= 3 && COMP_CWORD % 2 == 1)); then
                local i opts='--subdomain --auth --auth-file'
                for ((i = 3; i < COMP_CWORD; i += 2)); do
                    case ${COMP_WORDS[i]} in
                        --subdomain) opts=${opts/--subdomain/} ;;
                        --auth | --auth-file) opts=${opts/--auth-file/} opts=${opts/--auth/} ;;
                        *) return 0 ;;
                    esac
                done
                _ravesk_dorl_words "$opts" "$cur"
            elif ((COMP_CWORD >= 4)) && [[ ${COMP_WORDS[COMP_CWORD - 1]} == --auth-file ]]; then
                mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            fi
            ;;
        stop)
            ((COMP_CWORD == 2)) || return 0
            # The same executable as on the command line when it was named by a path.
            local exe=${COMP_WORDS[0]} out id ids=()
            [[ $exe == */* && -x $exe ]] || exe=ravesk-dorl
            # ls asks the control plane: give up quietly when it fails or takes too long.
            out=$(timeout 5 "$exe" ls 2>/dev/null </dev/null) || return 0
            while read -r id _; do
                [[ -n $id ]] && ids+=("$id")
            done <<<"$out"
            ((${#ids[@]})) && _ravesk_dorl_words "${ids[*]}" "$cur"
            ;;
    esac
    return 0
}

complete -F _ravesk_dorl ravesk-dorl
