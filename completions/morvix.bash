# bash completion for morvix: its commands (and bulk's), their options, the
# values of --kind, --proxy, --emit, --encoding, --format and --status, and
# file names where an option takes a file.
# Installed as share/bash-completion/completions/morvix.

# The options of morvix itself, then of each command.
_morvix_global_options="--help --version --gateway --corp --login --password-file --code-page
  --connect-timeout --stall-timeout --max-time --cacert --insecure --proxy --json -v --verbose
  --trace-json --trace-har --curl --emit --journal --no-journal"
_morvix_commands="send mms mo report upload digest check history status bulk"
_morvix_bulk_commands="plan run status"
_morvix_command_options() {
  case $1 in
  send) echo "--to --to-file --text --text-file --kind --sub-number --level" ;;
  mms) echo "--to --to-file --picture --sound --title --play-time --text --sub-number --budget
    --allow-over-budget" ;;
  report) echo "--wait --timeout --interval --overdue" ;;
  history) echo "--all-accounts --since --to --status --id --limit --incoming --format --excel -o
    --output --overdue --purge --before" ;;
  status) echo "--overdue" ;;
  mo | upload) ;;
  digest) echo "--challenge --challenge-hex --challenge-file" ;;
  check) echo "--text --text-file --mms --picture --sound --title --play-time --to --to-file
    --budget" ;;
  "bulk plan") echo "-o --output --to-column --template --template-file --text-column --delimiter
    --encoding --skip-file --allow-substitution --kind --sub-number --batch" ;;
  "bulk run") echo "--rate --concurrency --retries --resend-uncertain --again" ;;
  "bulk status") echo "--format --input -o --output --excel" ;;
  esac
}
# Options followed by a value: a file name, one of a few words, or free text.
_morvix_file_options="--password-file --cacert --trace-json --trace-har --to-file --text-file --picture
  --sound --challenge-file --journal --template-file --skip-file --input -o --output"
_morvix_value_options="--gateway --corp --login --code-page --connect-timeout --stall-timeout
  --max-time --proxy --to --text --kind --sub-number --level --title --play-time --challenge
  --challenge-hex --budget --emit --wait --timeout --interval --overdue --since --status --id
  --limit --format --before --to-column --template --text-column --delimiter --encoding
  --batch --rate --concurrency --retries"

_morvix_files() {
  if declare -F _filedir >/dev/null; then
    _filedir # bash-completion's: quoting, ~ and directories done well
  else
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    COMPREPLY=($(compgen -f -- "$1"))
  fi
}

_morvix() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  # "--text-file=no": bash splits the word at "=".
  if [[ $cur == "=" ]]; then
    cur=""
  elif [[ $prev == "=" && $COMP_CWORD -ge 2 ]]; then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  fi
  COMPREPLY=()

  # The command: the first word that is not an option or an option's value.
  local i word command=""
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ " $_morvix_file_options $_morvix_value_options " == *[[:space:]]"$word"[[:space:]]* ]]; then
      [[ ${COMP_WORDS[i + 1]} == "=" ]] && ((i++))
      ((i++))
    elif [[ $word != -* && -z $command && " $_morvix_commands " == *" $word "* ]]; then
      command=$word
      [[ $command == bulk ]] || break
    elif [[ $word != -* && $command == bulk && " $_morvix_bulk_commands " == *" $word "* ]]; then
      command="bulk $word"
      break
    fi
  done

  case $prev in
  --kind)
    COMPREPLY=($(compgen -W "normal long push" -- "$cur"))
    return
    ;;
  --proxy)
    COMPREPLY=($(compgen -W "none" -- "$cur"))
    return
    ;;
  --emit)
    COMPREPLY=($(compgen -W "shell python node java go php" -- "$cur"))
    return
    ;;
  --encoding)
    COMPREPLY=($(compgen -W "UTF-8 UTF-16LE UTF-16BE GB18030" -- "$cur"))
    return
    ;;
  --format)
    # history takes csv or jsonl, bulk status text or csv.
    COMPREPLY=($(compgen -W "text csv jsonl" -- "$cur"))
    return
    ;;
  --status)
    COMPREPLY=($(compgen -W "delivered failed expired refused pending overdue accepted
      partly_refused not_sent uncertain sending" -- "$cur"))
    return
    ;;
  esac
  if [[ " $_morvix_file_options " == *[[:space:]]"$prev"[[:space:]]* ]]; then
    _morvix_files "$cur"
    return
  fi
  if [[ " $_morvix_value_options " == *[[:space:]]"$prev"[[:space:]]* ]]; then
    return # free text: nothing to offer
  fi

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$_morvix_global_options $(_morvix_command_options "$command")" \
      -- "$cur"))
  elif [[ -z $command ]]; then
    COMPREPLY=($(compgen -W "$_morvix_commands" -- "$cur"))
  elif [[ $command == bulk ]]; then
    COMPREPLY=($(compgen -W "$_morvix_bulk_commands" -- "$cur"))
  elif [[ $command == upload || $command == "bulk "* ]]; then
    _morvix_files "$cur"
  fi
}
complete -F _morvix morvix
