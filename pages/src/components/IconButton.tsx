// A button that shows only an icon: its tooltip is its accessible name.
import { forwardRef, type ButtonHTMLAttributes, type ReactNode } from "react";

import { Tooltip } from "./Tooltip";

type Props = Omit<ButtonHTMLAttributes<HTMLButtonElement>, "aria-label" | "title"> & {
  label: string;
  children: ReactNode;
  tooltipSide?: "top" | "bottom" | "left" | "right";
};

export const IconButton = forwardRef<HTMLButtonElement, Props>(function IconButton(
  { label, children, tooltipSide, className = "", type = "button", ...rest },
  ref,
) {
  return (
    <Tooltip label={label} side={tooltipSide}>
      <button ref={ref} type={type} aria-label={label} className={`focus-ring ${className}`} {...rest}>
        {children}
      </button>
    </Tooltip>
  );
});
