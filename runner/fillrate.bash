# bash completion for fillrate: its commands, each command's options, the
# values an option takes, results files, and for --config the
# configurations that the results files here were run with.

_fillrate_configurations()
{
    # Each configuration of the results files in this folder, newest first,
    # as --config takes it, quoted for the shell.
    python3 - 2>/dev/null <<'EOF'
import glob, json, os, shlex
seen = set()
for path in sorted(glob.glob("*.json"), key=os.path.getmtime, reverse=True)[:20]:
    try:
        with open(path) as f:
            data = json.load(f)
        found = data["configurations"] if data.get("schema") == "fillrate-results" else []
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        continue
    for c in found if isinstance(found, list) else []:
        try:
            words = ["%s=%s" % (k, shlex.quote(str(v))) for k, v in c["assignments"].items()]
            if c.get("programs"):
                words.append("--programs=" + shlex.quote(c["programs"]))
            spec = " ".join(["%s:" % c["name"]] + words)
        except (KeyError, TypeError, AttributeError):
            continue
        if spec not in seen and "\n" not in spec:
            seen.add(spec)
            print(shlex.quote(spec))
EOF
}

_fillrate()
{
    local cur prev command i
    COMPREPLY=()
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    command=
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            -*) ;;
            *) command=${COMP_WORDS[i]}; break ;;
        esac
    done

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--help --version" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "run exec compare show plot pin report" -- "$cur"))
        fi
        return
    fi

    case $prev in
        --display) COMPREPLY=($(compgen -W "auto xvfb weston" -- "$cur")); return ;;
        --format) COMPREPLY=($(compgen -W "text json markdown" -- "$cur")); return ;;
        --kind) COMPREPLY=($(compgen -W "medians runs" -- "$cur")); return ;;
        --only) COMPREPLY=($(compgen -W "pixel_rate texel_rate" -- "$cur")); return ;;
        --programs) COMPREPLY=($(compgen -d -- "$cur")); return ;;
        --probe) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --output|-o|--csv) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --bad-end|--baseline)
            COMPREPLY=($(compgen -f -X '!*.json' -- "$cur") $(compgen -d -- "$cur")); return ;;
        --config)
            # Quoted already, so matched as typed, with its opening quote or not.
            local spec
            while IFS= read -r spec; do
                [[ $spec == "$cur"* || $spec == "'$cur"* ]] && COMPREPLY+=("$spec")
            done < <(_fillrate_configurations)
            return ;;
        --runs|--rounds|--until-interval|--until-spread|--max-runs|--max-minutes|--timeout|\
        --seed|--fail-if-slower|--wait-quiet|--sweep|--title)
            return ;;
    esac
    if [[ $cur == --pin-clocks=* ]]; then
        COMPREPLY=($(compgen -P "--pin-clocks=" -W "standard peak try standard,try peak,try" \
            -- "${cur#--pin-clocks=}"))
        return
    fi

    local options
    case $command in
        run) options="--help --config --sweep --runs --rounds --until-interval --max-runs
                      --only --output -o --csv --programs --probe --timeout --keep-vsync --seed
                      --fail-if-slower --bisect --max-minutes --bad-end --pin-clocks
                      --wait-quiet --force --display" ;;
        exec) options="--help --display" ;;
        compare) options="--help --format --fail-if-slower --bisect" ;;
        show) options="--help" ;;
        plot) options="--help --output -o --kind" ;;
        pin) options="--help --status --restore" ;;
        report) options="--help --output -o --title --baseline" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    elif [[ $command == report ]]; then
        COMPREPLY=($(compgen -f -X '!*.json' -- "$cur") $(compgen -d -- "$cur"))
    elif [[ $command =~ ^(compare|show|plot)$ ]]; then
        COMPREPLY=($(compgen -f -X '!*.json' -- "$cur") $(compgen -d -S / -- "$cur"))
    fi
}
complete -F _fillrate fillrate
