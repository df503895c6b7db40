# fish completion for led-sim: its options, then the colour and state
# words of led, nothing after them; after "--", a command of its own.
# Installed in fish's vendor_completions.d.

# The words before the cursor that are not options or their values: 0 or
# 1 for the colour or the state, "command" after "--".
function __led_sim_words
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l n 0
    set -l value 0
    for t in $tokens
        if test $value = 1
            set value 0
            continue
        end
        switch $t
            case '--'
                echo command
                return
            case --speed --duration --svg --trace --led --lib
                set value 1
            case '-*'
            case '*'
                set n (math $n + 1)
        end
    end
    echo $n
end

complete -c led-sim -f
complete -c led-sim -n 'test (__led_sim_words) != command' -l speed -x -d 'N times as fast'
complete -c led-sim -n 'test (__led_sim_words) != command' -l duration -x -d 'stop after SECONDS of real time'
complete -c led-sim -n 'test (__led_sim_words) != command' -l svg -r -F -d 'also write the run as an animated SVG picture'
complete -c led-sim -n 'test (__led_sim_words) != command' -l trace -r -F -d 'keep the simulated bus trace'
complete -c led-sim -n 'test (__led_sim_words) != command' -l led -r -F -d 'the led binary to run'
complete -c led-sim -n 'test (__led_sim_words) != command' -l lib -r -F -d 'the simulated adapter'
complete -c led-sim -n 'test (__led_sim_words) != command' -l unsealed -d 'run without the sandbox'
complete -c led-sim -n 'test (__led_sim_words) != command' -s h -l help -d 'show the help and exit'
complete -c led-sim -n 'test (__led_sim_words) != command' -l version -d 'show the version and exit'
complete -c led-sim -n 'test (__led_sim_words) = 0' -a 'r g b'
complete -c led-sim -n 'test (__led_sim_words) = 1' -a 'on off blink_slow blink_fast breathe'
complete -c led-sim -n 'test (__led_sim_words) = command' -a '(__fish_complete_subcommand -- --speed --duration --svg --trace --led --lib)'
